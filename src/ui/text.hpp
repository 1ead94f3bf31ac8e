#pragma once

// The window's texts: UTF-8 strings into Qt and the catalogue's formats
// filled without printf, whose directives a translation must not control.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <QString>

namespace veltro::ui {

QString qs(std::string_view utf8);
// The message in the program's language.
QString translated(std::string_view message);

// Fills each "%d" of a translated format in turn.
std::string fillInts(std::string_view format, std::initializer_list<int64_t> values);
// A tooltip showing text whole in lines of at most lineLength characters,
// broken at spaces where it can: Qt shows a plain tooltip on one line, off
// the screen for a long name.
QString WrappedTooltip(const QString& text, qsizetype lineLength = 60);

// The format with its one "%s" filled.
std::string fillText(std::string_view format, std::string_view value);

}  // namespace veltro::ui
