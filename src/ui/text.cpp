/*
 * Converts UTF-8 strings to QString, fetches messages in the program's language through i18n::T,
 * and fills catalogue formats by plain text substitution, so a translated format never reaches
 * printf. WrappedTooltip breaks long text into HTML-escaped rich-text lines that Qt shows as
 * written.
 */
#include "ui/text.hpp"

#include <QStringList>

#include "i18n/i18n.hpp"

namespace veltro::ui {

QString qs(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

QString translated(std::string_view message) { return qs(i18n::T(message)); }

// Walks the format once, and each "%d" takes the next value in order. Once the values run out, any
// later "%d" is copied as it stands, and unused values are ignored. For example, fillInts("%d of
// %d", {3}) gives "3 of %d".
std::string fillInts(std::string_view format, std::initializer_list<int64_t> values) {
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'd' && next != values.end()) {
      out += std::to_string(*next++);
      // Skips the 'd' that was just replaced.
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

QString WrappedTooltip(const QString& text, qsizetype lineLength) {
  QStringList lines;
  QString rest = text;
  while (rest.size() > lineLength) {
    // The search runs backwards from index lineLength, so a space exactly there is found and that
    // line holds lineLength+1 characters, trailing space included. For example, "aaaa bbbb" with
    // lineLength 6 finds the space at 4 and cuts at 5, giving "aaaa " then "bbbb".
    qsizetype cut = rest.lastIndexOf(QLatin1Char(' '), lineLength);
    // No space, or only one at index 0, gives a hard cut at lineLength, which breaks a word that
    // is longer than a line.
    cut = cut > 0 ? cut + 1 : lineLength;  // the space stays at the line's end
    lines << rest.left(cut);
    rest = rest.mid(cut);
  }
  lines << rest;
  // Escaping comes after the split, so the cuts count characters of the text and not of HTML
  // entities.
  for (QString& line : lines) line = line.toHtmlEscaped();
  // Rich text, so the breaks count; spaces as they are.
  return QStringLiteral("<p style=\"white-space:pre\">") + lines.join(QStringLiteral("<br>")) + QStringLiteral("</p>");
}

std::string fillText(std::string_view format, std::string_view value) {
  std::string out(format);
  // Only the first "%s" is replaced; a format without one comes back unchanged.
  if (const size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace veltro::ui
