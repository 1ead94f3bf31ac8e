#include "ui/text.hpp"

#include "i18n/i18n.hpp"

namespace veltro::ui {

QString qs(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

QString translated(std::string_view message) { return qs(i18n::T(message)); }

std::string fillInts(std::string_view format, std::initializer_list<int64_t> values) {
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'd' && next != values.end()) {
      out += std::to_string(*next++);
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::string fillText(std::string_view format, std::string_view value) {
  std::string out(format);
  if (const size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}


}  // namespace veltro::ui
