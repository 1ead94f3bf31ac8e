#include "i18n/i18n.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "i18n/builtin.hpp"
#include "i18n/po.hpp"

namespace veltro::i18n {
namespace {

// The catalogue T reads. Catalogues are immutable once published and are
// never freed (there is at most one per built-in language), so a T that
// loaded the pointer can use it while InitLang switches languages.
std::atomic<const Catalogue*> current{nullptr};

std::mutex loadMutex;
std::map<std::string, std::unique_ptr<const Catalogue>, std::less<>> loaded;  // guarded by loadMutex

// A bare language folder name; anything path-like is refused before the
// lookup, although the exact-name lookup would find nothing for it either.
bool plainCode(std::string_view code) {
  return !code.empty() && code.find('/') == std::string_view::npos && code.find('\\') == std::string_view::npos &&
         code.find("..") == std::string_view::npos;
}

const Catalogue* catalogueFor(std::string_view lang) {
  if (!plainCode(lang)) return nullptr;
  const auto file = ReadBuiltin("locales/" + std::string(lang) + "/default.po");
  if (!file) return nullptr;
  std::lock_guard lock(loadMutex);
  auto it = loaded.find(lang);
  if (it == loaded.end()) {
    // A catalogue that does not parse still counts as loaded, with no
    // entries: every text stays English.
    auto parsed = ParsePO(*file);
    it = loaded.emplace(std::string(lang), std::make_unique<const Catalogue>(parsed ? std::move(*parsed) : Catalogue{}))
             .first;
  }
  return it->second.get();
}

// The code in the loaded catalogue's header, or empty without one.
std::string_view currentLanguage() {
  const Catalogue* cat = current.load(std::memory_order_acquire);
  if (cat == nullptr) return {};
  return cat->Header("Language").value_or(std::string_view());
}

}  // namespace

std::string detectLang() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* raw = std::getenv(name);
    const std::string_view value = raw ? raw : "";
    if (value.empty() || value == "C" || value == "POSIX") continue;
    std::string_view code = value.substr(0, value.find('.'));
    code = code.substr(0, code.find('_'));
    return std::string(code);
  }
  return "en";
}

std::string Language() { return std::string(currentLanguage()); }

void InitLang(std::string_view lang) { current.store(catalogueFor(lang), std::memory_order_release); }

void Init() { InitLang(detectLang()); }

bool HasCatalogue() { return current.load(std::memory_order_acquire) != nullptr; }

std::string T(std::string_view message) {
  if (const Catalogue* cat = current.load(std::memory_order_acquire)) {
    if (const auto translation = cat->Lookup(message); translation && !translation->empty()) {
      return std::string(*translation);
    }
  }
  return std::string(message);
}

std::string TN(std::string_view singular, std::string_view plural, int64_t n) {
  const bool one = currentLanguage() == "fr" ? (n == 0 || n == 1) : n == 1;
  return T(one ? singular : plural);
}

char DecimalSeparator() {
  const std::string_view lang = currentLanguage();
  return lang == "es" || lang == "fr" ? ',' : '.';
}

}  // namespace veltro::i18n
