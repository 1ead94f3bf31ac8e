/*
 * Tests the built-in catalogue files and the translation functions together. Tables of English
 * texts with their Spanish and French translations drive checks that each file keeps a fixed
 * prefix byte for byte followed by the added entries, that each parses to exactly the expected
 * entries and header, and that T, TN and DecimalSeparator return the table's values for each
 * language. A fixture saves and restores the four language variables so detectLang and Init can be
 * tried case by case. A threaded test switches catalogues while readers translate, and some tests
 * end by loading English again so the next one starts from a known language.
 */
#include "i18n/i18n.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/builtin.hpp"
#include "i18n/po.hpp"

namespace veltro::i18n {
namespace {

// One text: its English msgid and its Spanish and French msgstr. The English catalogue maps each
// msgid to the en field itself.
struct Message {
  const char* en;
  const char* es;
  const char* fr;
};

// The eighteen texts of the first catalogues and their translations, in
// catalogue order.
const Message kMessages[] = {
    {"disconnected", "desconectado",
     "d\xC3\xA9"
     "connect\xC3\xA9"},
    {"Enable metronome", "Activar metr\xC3\xB3nomo", "Activer le m\xC3\xA9tronome"},
    {"Include metronome track in file", "Incluir pista de metr\xC3\xB3nomo en el archivo",
     "Inclure la piste m\xC3\xA9tronome dans le fichier"},
    {"Tempo (BPM)", "Tempo (BPM)", "Tempo (BPM)"},
    {"Time signature", "Comp\xC3\xA1s", "Signature rythmique"},
    {"Recording settings", "Ajustes de grabaci\xC3\xB3n", "Param\xC3\xA8tres d'enregistrement"},
    {"Start", "Iniciar", "D\xC3\xA9marrer"},
    {"Cancel", "Cancelar", "Annuler"},
    {"Ready", "Listo", "Pr\xC3\xAAt"},
    {"Record", "Grabar", "Enregistrer"},
    {"Stop", "Detener", "Arr\xC3\xAAter"},
    {"Elapsed:", "Transcurrido:",
     "Dur\xC3\xA9"
     "e :"},
    {"Bar / Beat:", "Comp\xC3\xA1s / Tiempo:", "Mesure / Temps :"},
    {"count-in %d/%d", "cuenta atr\xC3\xA1s %d/%d",
     "d\xC3\xA9"
     "compte %d/%d"},
    {"Count-in...", "Cuenta atr\xC3\xA1s...",
     "D\xC3\xA9"
     "compte..."},
    {"Recording...", "Grabando...", "Enregistrement..."},
    {"no MIDI device available", "no hay dispositivo MIDI disponible",
     "aucun p\xC3\xA9riph\xC3\xA9rique MIDI disponible"},
    {"No MIDI device connected", "Ning\xC3\xBAn dispositivo MIDI conectado",
     "Aucun p\xC3\xA9riph\xC3\xA9rique MIDI connect\xC3\xA9"},
};

// Appended after them: crash protection, the recovery of takes, then the
// questions and notes of the save and close flows.
const Message kAddedMessages[] = {
    {"Count-in... (crash protection off)", "Cuenta atr\xC3\xA1s... (sin protecci\xC3\xB3n contra fallos)",
     "D\xC3\xA9"
     "compte... (sans protection contre les plantages)"},
    {"Recording... (crash protection off)", "Grabando... (sin protecci\xC3\xB3n contra fallos)",
     "Enregistrement... (sans protection contre les plantages)"},
    {"Unsaved takes", "Tomas sin guardar",
     "Prises non enregistr\xC3\xA9"
     "es"},
    {"These takes ended before they were saved.", "Estas tomas terminaron antes de guardarse.",
     "Ces prises se sont arr\xC3\xAAt\xC3\xA9"
     "es avant d'\xC3\xAAtre enregistr\xC3\xA9"
     "es."},
    {"Started", "Inicio",
     "D\xC3\xA9"
     "but"},
    {"Length", "Duraci\xC3\xB3n",
     "Dur\xC3\xA9"
     "e"},
    {"Devices", "Dispositivos", "P\xC3\xA9riph\xC3\xA9riques"},
    {"Messages", "Mensajes", "Messages"},
    {"damaged",
     "da\xC3\xB1"
     "ada",
     "endommag\xC3\xA9"
     "e"},
    {"unreadable", "ilegible", "illisible"},
    {"Recover", "Recuperar",
     "R\xC3\xA9"
     "cup\xC3\xA9rer"},
    {"Discard", "Descartar", "Supprimer"},
    {"Later", "M\xC3\xA1s tarde", "Plus tard"},
    {"Discard this take? It cannot be recovered afterwards.",
     "\xC2\xBF"
     "Descartar esta toma? No se podr\xC3\xA1 recuperar despu\xC3\xA9s.",
     "Supprimer cette prise ? Elle ne pourra plus \xC3\xAAtre r\xC3\xA9"
     "cup\xC3\xA9r\xC3\xA9"
     "e."},
    {"damaged, settings lost",
     "da\xC3\xB1"
     "ada, ajustes perdidos",
     "endommag\xC3\xA9"
     "e, r\xC3\xA9glages perdus"},
    // The questions before a take is dropped, the tempo hint and the save note.
    {"Discard this take?",
     "\xC2\xBF"
     "Descartar esta toma?",
     "Supprimer cette prise ?"},
    {"%d device", "%d dispositivo", "%d p\xC3\xA9riph\xC3\xA9rique"},
    {"%d devices", "%d dispositivos", "%d p\xC3\xA9riph\xC3\xA9riques"},
    {"%d message", "%d mensaje", "%d message"},
    {"%d messages", "%d mensajes", "%d messages"},
    {"Save\xE2\x80\xA6", "Guardar\xE2\x80\xA6", "Enregistrer\xE2\x80\xA6"},
    {"A take is being recorded.", "Se est\xC3\xA1 grabando una toma.", "Une prise est en cours d'enregistrement."},
    {"Stop and save", "Detener y guardar", "Arr\xC3\xAAter et enregistrer"},
    {"Keep recording", "Seguir grabando", "Continuer l'enregistrement"},
    {"Tempo: a number from 20 to 400", "Tempo: un n\xC3\xBAmero de 20 a 400", "Tempo : un nombre de 20 \xC3\xA0 400"},
    {"Saved to %s", "Guardado en %s", "Enregistr\xC3\xA9 dans %s"},
    // The recording settings' latency offset.
    {"Latency offset (ms)", "Desfase de latencia (ms)",
     "D\xC3\xA9"
     "calage de latence (ms)"},
    // The choice to record system-exclusive and system messages.
    {"Record system-exclusive and system messages", "Grabar mensajes de sistema exclusivo y de sistema",
     "Enregistrer les messages syst\xC3\xA8me exclusifs et syst\xC3\xA8me"},
    // Choosing the devices a take records.
    {"No MIDI device ticked for recording", "Ning\xC3\xBAn dispositivo MIDI marcado para grabar",
     "Aucun p\xC3\xA9riph\xC3\xA9rique MIDI coch\xC3\xA9 pour l'enregistrement"},
    {"Record this device", "Grabar este dispositivo", "Enregistrer ce p\xC3\xA9riph\xC3\xA9rique"},
    // Capture of what was played while no take ran.
    {"Capture", "Capturar", "Capturer"},
    {"Nothing was played to capture", "No se ha tocado nada que capturar",
     "Rien n'a \xC3\xA9t\xC3\xA9 jou\xC3\xA9 \xC3\xA0 capturer"},
    // The ruler's count-in bar and the rows' message counts.
    {"Count-in", "Cuenta atr\xC3\xA1s",
     "D\xC3\xA9"
     "compte"},
    {"Messages recorded in this take", "Mensajes grabados en esta toma",
     "Messages enregistr\xC3\xA9s dans cette prise"},
    {"from a newer version", "de una versi\xC3\xB3n m\xC3\xA1s reciente",
     "d'une version plus r\xC3\xA9"
     "cente"},
    // The calibration of the latency offset.
    {"Calibrate\xE2\x80\xA6", "Calibrar\xE2\x80\xA6", "Calibrer\xE2\x80\xA6"},
    {"Latency calibration",
     "Calibraci\xC3\xB3"
     "n de latencia",
     "Calibrage de la latence"},
    {"Tap a key with each of the %d clicks.", "Pulse una tecla con cada uno de los %d clics.",
     "Appuyez sur une touche \xC3\xA0"
     " chacun des %d clics."},
    {"Latency offset: %s ms", "Desfase de latencia: %s ms",
     "D\xC3\xA9"
     "calage de latence : %s ms"},
    {"%d taps, spread %d ms",
     "%d pulsaciones, dispersi\xC3\xB3"
     "n %d ms",
     "%d frappes, dispersion %d ms"},
    {"Too few taps: %d of %d clicks were answered; at least %d are needed.",
     "Muy pocas pulsaciones: se respondi\xC3\xB3"
     " a %d de %d clics; se necesitan al menos %d.",
     "Trop peu de frappes : %d clics sur %d ont eu une r\xC3\xA9"
     "ponse ; il en faut au moins %d."},
    {"The taps lie about halfway between the clicks, so which click each answers cannot be told. A slower tempo tells "
     "them apart.",
     "Las pulsaciones caen a medio camino entre los clics, as\xC3\xAD"
     " que no se sabe a qu\xC3\xA9"
     " clic responde cada una. Un tempo m\xC3\xA1"
     "s lento las distingue.",
     "Les frappes tombent \xC3\xA0"
     " mi-chemin entre les clics : on ne peut pas dire \xC3\xA0"
     " quel clic chacune r\xC3\xA9"
     "pond. Un tempo plus lent les distingue."},
    {"The taps are too scattered to trust: their middle half lies %d ms apart, more than %d ms.",
     "Las pulsaciones est\xC3\xA1"
     "n demasiado dispersas para fiarse: su mitad central abarca %d ms, m\xC3\xA1"
     "s de %d ms.",
     "Les frappes sont trop dispers\xC3\xA9"
     "es pour s'y fier : leur moiti\xC3\xA9"
     " centrale s'\xC3\xA9"
     "tale sur %d ms, plus de %d ms."},
    {"The latency offset stays as it was.", "El desfase de latencia queda como estaba.",
     "Le d\xC3\xA9"
     "calage de latence reste inchang\xC3\xA9"
     "."},
    {"Close", "Cerrar", "Fermer"},
    // The window's word on the MIDI system going and coming back.
    {"MIDI system %s has gone; waiting for it to come back",
     "El sistema MIDI %s ha desaparecido; esperando a que vuelva",
     "Le syst\xC3\xA8me MIDI %s a disparu ; en attente de son retour"},
    {"MIDI system %s is back", "El sistema MIDI %s ha vuelto", "Le syst\xC3\xA8me MIDI %s est de retour"},
    {"MIDI system %s is used now", "Ahora se usa el sistema MIDI %s",
     "Le syst\xC3\xA8me MIDI %s est d\xC3\xA9sormais utilis\xC3\xA9"},
};

// Every known message, kMessages first, then kAddedMessages. The tests that use it build maps or
// check each entry, so the order does not affect them.
std::vector<Message> allMessages() {
  std::vector<Message> all(std::begin(kMessages), std::end(kMessages));
  all.insert(all.end(), std::begin(kAddedMessages), std::end(kAddedMessages));
  return all;
}

// "es" and "fr" pick their column. Any other code, "en" and "de" included, yields the English
// text, which is also what T returns when no translation applies.
const char* translation(const Message& m, std::string_view code) {
  return code == "es" ? m.es : code == "fr" ? m.fr : m.en;
}

// Renders each message as a blank line followed by its msgid and msgstr lines. The texts are
// inserted verbatim, without escaping.
std::string entries(std::span<const Message> messages, std::string_view code) {
  std::string out;
  for (const Message& m : messages) {
    out += "\nmsgid \"" + std::string(m.en) + "\"\nmsgstr \"" + translation(m, code) + "\"\n";
  }
  return out;
}

// The catalogue file as it was first laid out, byte for byte.
std::string originalCatalogue(std::string_view code) {
  // A header entry (empty msgid) whose msgstr holds one Language line, then the eighteen first
  // entries. The "\\n" writes a backslash-n escape into the text, which ParsePO decodes to a
  // newline.
  return "msgid \"\"\nmsgstr \"\"\n\"Language: " + std::string(code) + "\\n\"\n" + entries(kMessages, code);
}

// The set comparison makes the order of BuiltinFiles irrelevant; only the exact three names count.
TEST(BuiltinCatalogues, AreExactlyTheThreeFilesWithTheirLayout) {
  std::set<std::string> names;
  for (const BuiltinFile& f : BuiltinFiles()) names.insert(std::string(f.name));
  EXPECT_EQ(names, (std::set<std::string>{"locales/en/default.po", "locales/es/default.po", "locales/fr/default.po"}));

  // The first eighteen entries stay exactly as they were; the new ones follow.
  const std::map<std::string, size_t> originalSizes = {{"en", 860}, {"es", 915}, {"fr", 941}};
  // For each language the file must be the original prefix followed by exactly the added entries,
  // with nothing before, between or after them.
  for (const auto& [code, size] : originalSizes) {
    const auto bytes = ReadBuiltin("locales/" + code + "/default.po");
    ASSERT_TRUE(bytes.has_value()) << code;
    // Pins the length of the helper's own output, so a change to kMessages or to the layout stops
    // the test here instead of silently moving the split point used below.
    ASSERT_EQ(originalCatalogue(code).size(), size) << code;
    // Guards the substr(size) below, which would throw std::out_of_range if the file were shorter
    // than the prefix.
    ASSERT_GE(bytes->size(), size) << code;
    EXPECT_EQ(bytes->substr(0, size), originalCatalogue(code)) << code;
    EXPECT_EQ(bytes->substr(size), entries(kAddedMessages, code)) << code;
  }
}

// Full equality against a table built from every message shows that no entry is missing or extra.
// The header check shows that the msgstr "Language: xx\n" yields one header, with the value
// trimmed and the newline ending the line.
TEST(BuiltinCatalogues, ParseIntoEveryEntryAndTheirLanguage) {
  for (const char* code : {"en", "es", "fr"}) {
    const auto cat = ParsePO(*ReadBuiltin("locales/" + std::string(code) + "/default.po"));
    // The streamed error text is evaluated only when the assertion fails, so cat.error() is not
    // reached for a parsed catalogue.
    ASSERT_TRUE(cat.has_value()) << code << ": " << cat.error().Text();
    Catalogue::Table want;
    for (const Message& m : allMessages()) want.emplace(m.en, translation(m, code));
    EXPECT_EQ(cat->Entries(), want) << code;
    EXPECT_EQ(cat->Headers(), (Catalogue::Table{{"Language", code}})) << code;
  }
}

// Holds for any text added later too: all three catalogues know it, and
// Spanish and French give it a translation.
TEST(BuiltinCatalogues, EveryEntryIsTranslatedInSpanishAndFrench) {
  // Compares against the parsed English catalogue rather than the tables, so it keeps holding for
  // entries added to the files alone.
  const auto en = ParsePO(*ReadBuiltin("locales/en/default.po"));
  ASSERT_TRUE(en.has_value());
  for (const char* code : {"es", "fr"}) {
    const auto cat = ParsePO(*ReadBuiltin("locales/" + std::string(code) + "/default.po"));
    ASSERT_TRUE(cat.has_value()) << code;
    // Equal sizes plus finding every English msgid means the Spanish or French key set is exactly
    // the English one.
    EXPECT_EQ(cat->Entries().size(), en->Entries().size()) << code;
    for (const auto& [msgid, english] : en->Entries()) {
      const auto it = cat->Entries().find(msgid);
      ASSERT_NE(it, cat->Entries().end()) << code << ": " << msgid;
      // An empty msgstr would still parse, but T treats it as untranslated and would silently show
      // the English text.
      EXPECT_FALSE(it->second.empty()) << code << ": " << msgid;
    }
  }
}

// Near misses of a real name: a prefix, a trailing slash or space, a leading slash, dot segments,
// wrong case, the bare file name and empty. Because ReadBuiltin compares whole names, all of them
// find nothing.
TEST(BuiltinCatalogues, AreFoundOnlyByTheirExactName) {
  for (const char* name :
       {"locales/en", "locales/en/", "locales/en/default.po ", "/locales/en/default.po", "locales/./en/default.po",
        "locales/de/../en/default.po", "locales/EN/default.po", "default.po", ""}) {
    EXPECT_EQ(ReadBuiltin(name), std::nullopt) << name;
  }
}

// English also has a catalogue of its own, so HasCatalogue holds for "en", and T gives back the
// English msgstr, which equals the msgid. The loop leaves French loaded.
TEST(Translate, EveryMessageInEveryLanguage) {
  for (const char* code : {"en", "es", "fr"}) {
    InitLang(code);
    ASSERT_TRUE(HasCatalogue()) << code;
    for (const Message& m : allMessages()) EXPECT_EQ(T(m.en), translation(m, code)) << code << ": " << m.en;
  }
}

// Traced for French with n = 0: currentLanguage() is "fr", so one is true and T("%d device") gives
// the French singular. "de" has no catalogue, so T returns the English msgid unchanged and the
// separator falls back to '.'.
TEST(Translate, CountsPickTheirFormAndNumbersTheirSeparatorByLanguage) {
  const struct {
    const char* code;
    const char* zero;
    const char* one;
    const char* two;
    char separator;
  } cases[] = {
      {"en", "%d devices", "%d device", "%d devices", '.'},
      {"es", "%d dispositivos", "%d dispositivo", "%d dispositivos", ','},
      {"fr", "%d p\xC3\xA9riph\xC3\xA9rique", "%d p\xC3\xA9riph\xC3\xA9rique", "%d p\xC3\xA9riph\xC3\xA9riques", ','},
      {"de", "%d devices", "%d device", "%d devices", '.'},
  };
  for (const auto& c : cases) {
    InitLang(c.code);
    EXPECT_EQ(TN("%d device", "%d devices", 0), c.zero) << c.code;
    EXPECT_EQ(TN("%d device", "%d devices", 1), c.one) << c.code;
    EXPECT_EQ(TN("%d device", "%d devices", 2), c.two) << c.code;
    // Negative counts take the plural in every language, since only 0 and 1 choose the singular.
    EXPECT_EQ(TN("%d device", "%d devices", -1), c.two) << c.code;
    EXPECT_EQ(DecimalSeparator(), c.separator) << c.code;
  }
  // Puts English back so the following tests do not start with the German, catalogue-less state.
  InitLang("en");
}

// None of these is a msgid: case or blank variants, a format string, a filled-in count, and the
// header's own text. "" stays unchanged because ParsePO files the empty-msgid header under
// headers, not entries.
TEST(Translate, TextsThatAreNoMessageComeBackUnchanged) {
  for (const char* code : {"en", "es", "fr", "de"}) {
    InitLang(code);
    for (const char* text : {"recorder already active", "record", "Stop ", " Stop", "", "%02d:%02d.%03d",
                             "count-in 1/4", "Language: es\n"}) {
      EXPECT_EQ(T(text), text) << code;
    }
  }
}

// Sets the four language variables for one test and puts back what was there.
class LanguageEnv : public ::testing::Test {
 protected:
  // The same four variables, in the same order, that detectLang checks.
  static constexpr const char* kVars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

  // Records every variable, with nullopt for an unset one, so TearDown can tell unset from set to
  // empty.
  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  // After the environment is restored, English is loaded so that the catalogue picked by the last
  // case does not carry over into later tests.
  void TearDown() override {
    for (const auto& [name, value] : saved_) put(name.c_str(), value);
    InitLang("en");
  }
  // setenv with overwrite 1 replaces any existing value. A nullopt removes the variable
  // altogether.
  static void put(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Exactly the given variables are set; the others are unset.
  static void use(const std::map<std::string, std::string>& vars) {
    // Any variable the case does not name is unset, so the surrounding environment cannot
    // influence it.
    for (const char* name : kVars) {
      const auto it = vars.find(name);
      put(name, it == vars.end() ? std::nullopt : std::optional<std::string>(it->second));
    }
  }

 private:
  // Keyed by variable name; each value is the one found in SetUp.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(LanguageEnv, TheEnvironmentChoosesTheLanguage) {
  // The first variable that is set, non-empty and not exactly "C" or "POSIX" wins. The comparison
  // is case-sensitive, so "c" and "posix" count as codes, and "fr:es" is taken whole. The code is
  // cut at the first '.', then at the first '_'. For example, "es.UTF-8_x" becomes "es" and
  // "fr_BE_x.y.z" becomes "fr_BE_x", then "fr".
  const struct {
    std::map<std::string, std::string> env;
    const char* code;
    bool catalogue;
    const char* record;  // what T("Record") gives
  } cases[] = {
      {{}, "en", true, "Record"},
      {{{"LANG", "fr_FR.UTF-8"}}, "fr", true, "Enregistrer"},
      {{{"LANGUAGE", "es"}}, "es", true, "Grabar"},
      {{{"LC_ALL", "POSIX"}, {"LANG", "es_ES"}}, "es", true, "Grabar"},
      {{{"LC_MESSAGES", "fr_CA.UTF-8"}, {"LANG", "es_ES.UTF-8"}}, "fr", true, "Enregistrer"},
      {{{"LC_ALL", "es_MX.UTF-8"}, {"LC_MESSAGES", "fr_FR"}}, "es", true, "Grabar"},
      {{{"LANGUAGE", ""}, {"LC_ALL", "C"}, {"LC_MESSAGES", "POSIX"}}, "en", true, "Record"},
      {{{"LANG", "C.UTF-8"}}, "C", false, "Record"},
      {{{"LANGUAGE", "de"}, {"LANG", "fr_FR.UTF-8"}}, "de", false, "Record"},
      {{{"LANGUAGE", "fr:es"}}, "fr:es", false, "Record"},
      {{{"LANG", "FR_fr"}}, "FR", false, "Record"},
      {{{"LANG", "c"}}, "c", false, "Record"},
      {{{"LANG", "posix"}}, "posix", false, "Record"},
      {{{"LANG", "es@valencia"}}, "es@valencia", false, "Record"},
      {{{"LANG", "pt-BR"}}, "pt-BR", false, "Record"},
      {{{"LANG", "es.UTF-8_x"}}, "es", true, "Grabar"},
      {{{"LANG", "fr_BE_x.y.z"}}, "fr", true, "Enregistrer"},
      {{{"LANG", "_ES"}}, "", false, "Record"},
      {{{"LANG", "../es_ES"}}, "", false, "Record"},
      {{{"LANGUAGE", "es/../fr"}}, "es/", false, "Record"},
      {{{"LANG", "/etc/passwd"}}, "/etc/passwd", false, "Record"},
  };
  for (const auto& c : cases) {
    use(c.env);
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    // detectLang itself does no filtering, so path-like values come back as cut; only Init's
    // lookup refuses them.
    EXPECT_EQ(detectLang(), c.code) << label;
    // Init loads the detected code. Without a built-in catalogue, HasCatalogue is false and T
    // returns the English text.
    Init();
    EXPECT_EQ(HasCatalogue(), c.catalogue) << label;
    EXPECT_EQ(T("Record"), c.record) << label;
  }
}

// Slash, backslash, ".." and empty codes are refused by the code check. ".", "EN", "en " and
// "es\n" pass that check but name no built-in file exactly.
TEST(InitLang, PathLikeCodesLoadNothing) {
  for (const char* code : {"../en", "en/..", "", "/etc", "..", ".", "en/", "./en", "/en", "locales/en", "en\\..",
                           "en/default.po", "EN", "en ", "es\n"}) {
    // Loading Spanish first makes a pass prove that the bad code cleared the catalogue, not that
    // none was ever loaded.
    InitLang("es");
    InitLang(code);
    EXPECT_FALSE(HasCatalogue()) << code;
    EXPECT_EQ(T("Record"), "Record") << code;
  }
}

// Switching languages while other threads translate: every result is one of
// the valid texts and no reader touches a freed catalogue (which the sanitizer
// builds would report).
TEST(InitLang, ReadersSeeTheOldOrTheNewCatalogue) {
  // Readers run until stop is set, and bad counts any result other than the three valid texts.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string t = T("Stop");
        // "en" and "de" both give "Stop": the English catalogue maps it to itself, and with no
        // catalogue T returns the text unchanged.
        if (t != "Stop" && t != "Detener" && t != "Arr\xC3\xAAter") ++bad;
      }
    });
  }
  const char* codes[] = {"es", "fr", "en", "de"};
  // Each of the four codes is loaded 500 times. After the first round every switch reuses a cached
  // catalogue or stores null for "de".
  for (int i = 0; i < 2000; ++i) InitLang(codes[i % 4]);
  stop = true;
  // Joining before reading bad makes all reader increments visible to the check.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace veltro::i18n
