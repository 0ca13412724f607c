// ZMODEM resume with a staging folder. The engine looks for NAME.part in
// the folder it receives into (the private staging folder), while a failed
// run kept its NAME.part in the target folder. So a receive with --resume
// first links every NAME.part of the target into staging (a second name
// for the same bytes: nothing is moved, nothing can be lost), and settles
// each file's partial when the file ends.
#ifndef XFER_RESUME_PARTIALS_H
#define XFER_RESUME_PARTIALS_H

#include <string>
#include <vector>

#include "files/staging.h"

namespace xfer {

// Links each regular TARGET/NAME.part into the staging folder. Answers
// the names linked (NAME.part).
std::vector<std::string> OfferPartials(const Staging &staging);

// After the file name ended (complete or not): a partial it grew from
// (the engine renamed the link to name and appended) leaves the target, as
// its bytes are now the staged file's; on success a partial it did not
// grow from (its bytes differed) is replaced too. Answers the bytes of
// such a replaced partial, or -1 when none was.
int64_t SettlePartial(const Staging &staging, const std::string &name, bool complete);

// Removes the links that no file used, before the staging folder closes.
void WithdrawPartials(const Staging &staging, const std::vector<std::string> &linked);

}  // namespace xfer

#endif
