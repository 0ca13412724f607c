# Conveniences where make is installed; the scripts themselves need only
# bash (a fresh Debian has no make): scripts/demo.sh and scripts/test.sh.
.PHONY: all demo test setup build clean

all: build

setup:
	bash scripts/setup.sh

build: setup
	bash scripts/build.sh

demo:
	bash scripts/demo.sh

test:
	bash scripts/test.sh

clean:
	rm -rf build build-asan build-fuzz build-logs
