// What the host reads: values, the file name and the queued lines.
#include "message_queue.h"
#include "plnxfer.h"
#include "text_control.h"

using namespace pln;

extern "C" int16_t PLNGETPARAMETER(int16_t type) {
  switch (type) {
    case PLN_QUERY_STATE:
      return g_text.State;
    case PLN_QUERY_ERROR_STATE:
      return g_text.ErrorState;
    case PLN_QUERY_LAST_CODE:
      return g_text.LastCode;
    default:
      return kUnknownQuery;
  }
}

extern "C" int32_t PLNGETVALUE(int16_t type) {
  switch (type) {
    case PLN_VALUE_LINE_BYTES:
      return g_text.ByteCount;
    case PLN_VALUE_FILE_BYTES:
      return g_text.FileBytes;
    case PLN_VALUE_END_REASON:
      return g_text.EndReason;
    default:
      return kUnknownQuery;
  }
}

extern "C" int16_t PLNGETFILENAME(char *buffer, int16_t size) {
  return CopyOut(g_text.FileName, buffer, size);
}

extern "C" int16_t PLNGETMESSAGE(char *buffer, int16_t size) {
  TextControl &t = g_text;
  if (t.MsgCount <= 0) return 0;
  if (buffer == nullptr && size > 0) return 0;  // nowhere to put it: the line stays
  const char *line = t.MsgLines[t.MsgRead];
  t.MsgRead = static_cast<int16_t>((t.MsgRead + 1) % kQueueLines);
  --t.MsgCount;
  (void)CopyOut(line, buffer, size);  // the line slot stays intact until reused
  return 1;
}
