#include "text_control.h"

#include "file_io.h"

namespace pln {

TextControl g_text{};

void CloseHeldFile() {
  if (HasFile()) FileClose(g_text.FileHandle);
  g_text.FileHandle = -1;
}

void ResetTextControl() {
  if (HasFile()) FileClose(g_text.FileHandle);
  g_text = TextControl{};
}

}  // namespace pln
