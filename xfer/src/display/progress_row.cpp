#include "display/progress_row.h"

#include <algorithm>
#include <cstdio>

#include "text_util.h"

namespace xfer {

namespace {

constexpr int kBarMax = 20;     // cells of a full bar
constexpr int kBarMin = 6;      // narrowest bar worth showing
constexpr int kShrunkMin = 10;  // a label or name shrinks to this before fields drop
constexpr int kLastMin = 4;     // and to this before the row is cut
constexpr const char *kGap = "  ";
constexpr const char *kStatusGap = ", ";  // between the fields of a status

// The code point at text[at] and its length in bytes (1 for a byte that
// starts no well-formed sequence).
uint32_t CodePoint(const std::string &text, size_t at, size_t &length) {
  const auto c = static_cast<unsigned char>(text[at]);
  length = 1;
  if (c < 0x80) return c;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (n == 1 || at + n > text.size()) return c;
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[at + k]);
    if ((b & 0xC0) != 0x80) return c;
    cp = (cp << 6) | (b & 0x3F);
  }
  length = n;
  return cp;
}

int CellsOf(uint32_t cp) {
  if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F)) return 0;
  const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                    (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                    (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                    (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
                    (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
  return wide ? 2 : 1;
}

// The start of each character of text and the columns up to it.
struct Cells {
  std::vector<size_t> at;  // byte offset of each character
  std::vector<int> width;  // its columns
};

Cells Split(const std::string &text) {
  Cells c;
  for (size_t i = 0; i < text.size();) {
    size_t n;
    const uint32_t cp = CodePoint(text, i, n);
    c.at.push_back(i);
    c.width.push_back(CellsOf(cp));
    i += n;
  }
  return c;
}

std::string Bar(double fraction, int cells) {
  const int fill = std::clamp(static_cast<int>(fraction * cells + 0.5), 0, cells);
  return "[" + std::string(static_cast<size_t>(fill), '#') +
         std::string(static_cast<size_t>(cells - fill), '.') + "]";
}

// "12.0/96.0 KiB", in the unit of the total.
std::string BytesOfTotal(int64_t done, int64_t total) {
  const std::string t = FormatBytes(static_cast<double>(total));
  const std::string unit = t.substr(t.find(' ') + 1);
  const double scale = unit == "KiB"   ? 1024.0
                       : unit == "MiB" ? 1024.0 * 1024
                       : unit == "GiB" ? 1024.0 * 1024 * 1024
                                       : 1;
  char buf[64];
  if (scale == 1) {
    std::snprintf(buf, sizeof buf, "%lld/%lld B", static_cast<long long>(done),
                  static_cast<long long>(total));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f/%s", static_cast<double>(done) / scale, t.c_str());
  }
  return buf;
}

std::string Naks(int n, bool restarts) {
  const char *word = restarts ? " restart" : " NAK";
  return std::to_string(n) + word + (n == 1 ? "" : "s");
}

// The fields of a row, each empty when it has nothing to show.
struct Fields {
  std::string pct, bytes, rate, left, naks, note, status;
  bool hasBar = false;
  double fraction = 0;
};

Fields FieldsOf(const ProgressRow &r) {
  Fields f;
  f.note = r.note;
  if (r.naks > 0) f.naks = Naks(r.naks, r.restarts);
  if (!r.status.empty()) {
    f.status = r.status;
    return f;
  }
  if (r.total > 0) {
    f.fraction = std::min(1.0, static_cast<double>(r.done) / static_cast<double>(r.total));
    f.hasBar = true;
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(f.fraction * 100));
    f.pct = pct;
    f.bytes = BytesOfTotal(r.done, r.total);
    if (r.rate > 0 && r.done < r.total) {
      f.rate = FormatRate(r.rate);
      f.left = FormatSeconds(static_cast<double>(r.total - r.done) / r.rate) + " left";
    } else if (r.rate > 0) {
      f.rate = FormatRate(r.rate);
    }
  } else {
    f.bytes = FormatBytes(static_cast<double>(r.done));
    if (r.rate > 0) f.rate = FormatRate(r.rate);
  }
  return f;
}

std::vector<std::string> SplitStatus(const std::string &status) {
  std::vector<std::string> parts;
  if (status.empty()) return parts;
  const std::string gap = kStatusGap;
  size_t from = 0;
  for (size_t at; (at = status.find(gap, from)) != std::string::npos; from = at + gap.size())
    parts.push_back(status.substr(from, at - from));
  parts.push_back(status.substr(from));
  return parts;
}

std::string Join(const std::vector<std::string> &parts) {
  std::string out;
  for (const std::string &p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += kGap;
    out += p;
  }
  return out;
}

}  // namespace

std::string ShortDeviceName(const std::string &device) {
  if (device.find("://") != std::string::npos) return device.substr(0, device.find('?'));
  const size_t slash = device.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == device.size()) return device;
  return device.substr(slash + 1);
}

int DisplayWidth(const std::string &text) {
  const Cells c = Split(text);
  int w = 0;
  for (int x : c.width) w += x;
  return w;
}

std::string KeepEnd(const std::string &text, int columns, const std::string &ellipsis) {
  if (DisplayWidth(text) <= columns) return text;
  const int room = columns - DisplayWidth(ellipsis);
  if (room <= 0) return ellipsis.substr(0, static_cast<size_t>(std::max(columns, 0)));
  const Cells c = Split(text);
  int used = 0;
  size_t first = c.at.size();
  while (first > 0 && used + c.width[first - 1] <= room) used += c.width[--first];
  return ellipsis + text.substr(first < c.at.size() ? c.at[first] : text.size());
}

// The text cut to at most columns, keeping its start.
std::string KeepStart(const std::string &text, int columns) {
  const Cells c = Split(text);
  int used = 0;
  size_t n = 0;
  while (n < c.at.size() && used + c.width[n] <= columns) used += c.width[n++];
  return text.substr(0, n < c.at.size() ? c.at[n] : text.size());
}

std::string LayoutRow(const ProgressRow &row, int width, const std::string &ellipsis) {
  const int room = std::max(1, width - 1);
  const Fields f = FieldsOf(row);
  const int labelText = DisplayWidth(row.label);
  const int nameText = DisplayWidth(row.name);
  int labelMax = std::max(labelText, row.labelWidth), nameMax = nameText;
  // The label's padding goes first, then the label itself shrinks.
  auto label = [&] {
    if (labelMax >= labelText)
      return row.label + std::string(static_cast<size_t>(labelMax - labelText), ' ');
    return KeepEnd(row.label, labelMax, ellipsis);
  };
  int bar = f.hasBar ? kBarMax : 0;
  bool showLeft = true, showRate = true, showBytes = true, showNote = true;
  // A status of several fields ("2 of 3 ports done, 1.2 MiB") drops whole
  // ones from its end, never a part of one.
  const std::vector<std::string> statusParts = SplitStatus(f.status);
  size_t statusShown = statusParts.size();
  auto build = [&] {
    std::vector<std::string> parts = {label(), KeepEnd(row.name, nameMax, ellipsis)};
    if (!f.status.empty()) {
      std::string status;
      for (size_t i = 0; i < statusShown; ++i) status += (i ? kStatusGap : "") + statusParts[i];
      parts.push_back(status);
    } else {
      std::string head = bar > 0 ? Bar(f.fraction, bar) + " " + f.pct : f.pct;
      parts.push_back(head);
      if (showBytes) parts.push_back(f.bytes);
      if (showRate) parts.push_back(f.rate);
      if (showLeft) parts.push_back(f.left);
    }
    parts.push_back(f.naks);
    if (showNote) parts.push_back(f.note);
    return Join(parts);
  };
  auto fits = [&] { return DisplayWidth(build()) <= room; };
  // 1. a narrower bar
  while (!fits() && bar > kBarMin) --bar;
  // 2. the label and the name shrink, the longer first
  auto shrinkTo = [&](int floor) {
    while (!fits() && (labelMax > floor || nameMax > floor)) {
      if (labelMax >= nameMax && labelMax > floor) {
        --labelMax;
      } else {
        --nameMax;
      }
    }
  };
  shrinkTo(kShrunkMin);
  // 3. the bar goes, then the fields in their order (a status's from its
  // end); the widest bar that fits then comes back
  if (!fits()) bar = 0;
  for (bool *field : {&showLeft, &showRate, &showBytes, &showNote}) {
    if (fits()) break;
    *field = false;
  }
  while (!fits() && statusShown > 1) --statusShown;
  if (f.hasBar && bar == 0) {
    for (bar = kBarMax; bar >= kBarMin && !fits(); --bar) {
    }
    if (bar < kBarMin) bar = 0;
  }
  // 4. a window narrower than anything sensible: shrink on, then cut (a
  // status is cut, its label kept without its padding)
  if (f.status.empty()) shrinkTo(kLastMin);
  while (!f.status.empty() && !fits() && labelMax > labelText) --labelMax;  // padding goes
  // 5. room left over goes back to the label and the name
  while (fits() && (labelMax < std::max(labelText, row.labelWidth) || nameMax < nameText)) {
    int &grow = labelMax < std::max(labelText, row.labelWidth) &&
                        (labelMax <= nameMax || nameMax >= nameText)
                    ? labelMax
                    : nameMax;
    ++grow;
    if (!fits()) {
      --grow;
      break;
    }
  }
  std::string line = build();
  if (DisplayWidth(line) > room) line = KeepStart(line, room);
  return line;
}

std::vector<std::string> LayoutView(const std::vector<ProgressRow> &rows, const ProgressRow *total,
                                    int width, int height, const std::string &ellipsis) {
  std::vector<std::string> lines;
  const size_t room = static_cast<size_t>(std::max(2, height - 1));
  const size_t all = rows.size() + (total != nullptr ? 1 : 0);
  if (all <= room) {
    for (const ProgressRow &r : rows) lines.push_back(LayoutRow(r, width, ellipsis));
    if (total != nullptr) lines.push_back(LayoutRow(*total, width, ellipsis));
    return lines;
  }
  // Compact: the total, the rows that matter most, a line for the rest.
  const size_t shown = room - (total != nullptr ? 1 : 0) - 1;
  std::vector<size_t> order;
  for (ProgressRow::Kind k : {ProgressRow::Kind::kActive, ProgressRow::Kind::kFailed,
                              ProgressRow::Kind::kWaiting, ProgressRow::Kind::kDone}) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].kind == k) order.push_back(i);
  }
  std::vector<size_t> pick(order.begin(),
                           order.begin() + static_cast<long>(std::min(shown, order.size())));
  std::sort(pick.begin(), pick.end());
  int counts[4] = {0, 0, 0, 0};
  for (size_t i = std::min(shown, order.size()); i < order.size(); ++i)
    ++counts[static_cast<int>(rows[order[i]].kind)];
  for (size_t i : pick) lines.push_back(LayoutRow(rows[i], width, ellipsis));
  std::string more = "+ " + std::to_string(order.size() - pick.size()) + " more:";
  const char *words[4] = {"moving", "waiting", "done", "failed"};
  std::vector<std::string> parts;
  for (int k : {0, 3, 1, 2})
    if (counts[k] > 0) parts.push_back(std::to_string(counts[k]) + " " + words[k]);
  for (size_t i = 0; i < parts.size(); ++i) more += (i ? ", " : " ") + parts[i];
  lines.push_back(KeepStart(more, std::max(1, width - 1)));
  if (total != nullptr) lines.push_back(LayoutRow(*total, width, ellipsis));
  return lines;
}

}  // namespace xfer
