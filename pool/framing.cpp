#include "pool/framing.h"

namespace tavo {

bool cut_lines(std::string& inbox, const std::function<void(std::string_view)>& deliver) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = inbox.find('\n', start);
    if (lf == std::string::npos) break;
    if (lf > start) deliver(std::string_view(inbox).substr(start, lf - start));
    start = lf + 1;
  }
  inbox.erase(0, start);
  return inbox.size() <= kMaxPartialLine;
}

}  // namespace tavo
