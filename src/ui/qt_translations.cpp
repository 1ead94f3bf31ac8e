/*
 * Installs Qt's own catalogue for the program's language, keeping the one installed translator in
 * a static so Qt can keep using it and so a later call can remove it first.
 */
#include "ui/qt_translations.hpp"

#include <memory>
#include <string>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "i18n/i18n.hpp"

namespace veltro::ui {

std::filesystem::path QtTranslationsDir() { return QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString(); }

bool InstallQtTranslations() {
  // One at a time: the language can change between tests.
  static std::unique_ptr<QTranslator> installed;
  if (installed) {
    QCoreApplication::removeTranslator(installed.get());
    installed.reset();
  }
  const std::string lang = i18n::Language();
  // No Qt catalogue is loaded for English or an unset language.
  if (lang.empty() || lang == "en") return false;
  auto translator = std::make_unique<QTranslator>();
  // Looks for qtbase_<lang> in Qt's translations directory.
  if (!translator->load(QStringLiteral("qtbase_") + QString::fromStdString(lang),
                        QString::fromStdString(QtTranslationsDir().string()))) {
    return false;
  }
  if (!QCoreApplication::installTranslator(translator.get())) return false;
  installed = std::move(translator);
  return true;
}

}  // namespace veltro::ui
