#include "text_control.h"

#include "events.h"
#include "file_io.h"
#include "send_options.h"

namespace pln {

TextControl g_text{};

void CloseHeldFile() {
  if (HasFile()) FileClose(g_text.FileHandle);
  g_text.FileHandle = -1;
}

void ResetTextControl() {
  if (HasFile()) FileClose(g_text.FileHandle);
  g_text = TextControl{};
  g_options = Options{};
  ClearEvents();
}

}  // namespace pln
