# Convenience targets. `make demo` and `make test` each set up a fresh
# machine first, so they work from a new clone.
.PHONY: all demo test setup build clean

all: build

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j$$(nproc)

demo: build
	./build/xfer/xfer demo

test:
	bash scripts/test.sh

clean:
	rm -rf build build-asan build-fuzz
