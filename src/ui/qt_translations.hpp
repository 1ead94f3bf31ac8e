#pragma once

#include <filesystem>
#include <string_view>

namespace veltro::ui {

// Where Qt's own catalogues (qtbase_<lang>.qm) are installed.
std::filesystem::path QtTranslationsDir();

// Installs Qt's own translation for the program's language (i18n::Language)
// in the running application, so the standard buttons and the file dialog
// speak it too; an earlier one installed here is removed first. Returns false
// when the language is English or its catalogue is not installed. UI thread,
// after the QApplication exists.
bool InstallQtTranslations();

}  // namespace veltro::ui
