/*
 * Table-driven checks of the prompt text choice. The first test covers `app_language` precedence:
 * a chosen language beats the system one even when empty, and instance and key names match case
 * exactly. The second test maps language texts to a set through its "update" label, including
 * mixed case and multi-byte starts. The third test compares all three texts of every set and
 * requires exactly one "{version}" in each prompt.
 */
#include "desktop/updater/texts.h"

#include <gtest/gtest.h>

namespace tessary_desktop_lib::updater {
namespace {

TEST(AppLanguage, ChoosesTheStoredLanguageThenTheSystemOne) {
  struct Case {
    const char* name;
    Snapshot snapshot;
    std::string expected;
  };
  // "names match with case" gives "" because "I18N" and "System-Language" match neither lookup.
  const Case cases[] = {
      {"chosen language wins", {{"i18n", {{"app-language", "fr"}}}, {"desktop", {{"system-language", "es-ES"}}}}, "fr"},
      {"empty chosen language still wins", {{"i18n", {{"app-language", ""}}}, {"desktop", {{"system-language", "es-ES"}}}}, ""},
      {"no i18n instance", {{"desktop", {{"system-language", "tr-TR"}}}}, "tr-TR"},
      {"i18n without the key", {{"i18n", {{"other", "ru"}}}, {"desktop", {{"system-language", "es-ES"}}}}, "es-ES"},
      {"names match with case", {{"I18N", {{"app-language", "fr"}}}, {"desktop", {{"System-Language", "pt"}}}}, ""},
      {"nothing stored", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(app_language(c.snapshot), c.expected) << c.name;
}

TEST(Texts, ChoosesTheSetByTheFirstTwoBytes) {
  struct Case {
    std::string language;
    std::string_view update_label;
  };
  // "\xD1\x80u" has an ASCII third byte, so it passes the cut check, but its pair "\xD1\x80"
  // matches no set and falls to English.
  const Case cases[] = {
      {"fr", "Mettre à jour"}, {"Fr-CA", "Mettre à jour"}, {"pt-BR", "Atualizar"},
      {"PT", "Atualizar"},     {"es-ES", "Actualizar"},    {"tr-TR", "Güncelle"},
      {"ru", "Обновить"},      {"en", "Update"},           {"it", "Update"},
      {"ja", "Update"},        {"zh-Hans", "Update"},      {"zh-Hant", "Update"},
      {"", "Update"},          {"f", "Update"},
      // "fé": the second character is not ASCII, so the pair is "f\xC3".
      {"f\xC3\xA9", "Update"},
      // A character of two or more bytes at the start.
      {"\xC3\xA9s", "Update"}, {"\xD1\x80u", "Update"}, {"\xE6\x97\xA5", "Update"},
  };
  // Only the update label is compared, since it differs between every set.
  for (const Case& c : cases) EXPECT_EQ(Texts::for_language(c.language).update, c.update_label) << c.language;
}

TEST(Texts, EverySetHasThreeTextsAndOnePlaceholder) {
  // The expected texts are written out in full, so a change to a constant must be repeated here.
  const struct {
    const char* language;
    std::string_view prompt, update, later;
  } sets[] = {
      {"en",
       "A new version of Tessary ({version}) is available. Update now? Tessary will restart; your "
       "drawings are saved.",
       "Update", "Later"},
      {"fr",
       "Une nouvelle version de Tessary ({version}) est disponible. La mettre à jour maintenant ? "
       "Tessary va redémarrer, vos dessins sont enregistrés.",
       "Mettre à jour", "Plus tard"},
      {"es",
       "Hay una nueva versión de Tessary ({version}). ¿Actualizar ahora? Tessary se reiniciará; tus "
       "dibujos están guardados.",
       "Actualizar", "Más tarde"},
      {"pt",
       "Uma nova versão do Tessary ({version}) está disponível. Atualizar agora? O Tessary vai "
       "reiniciar; seus desenhos estão salvos.",
       "Atualizar", "Mais tarde"},
      {"tr",
       "Tessary'un yeni bir sürümü ({version}) hazır. Şimdi güncellensin mi? Tessary yeniden "
       "başlayacak; çizimleriniz kaydedildi.",
       "Güncelle", "Daha sonra"},
      {"ru",
       "Доступна новая версия Tessary ({version}). Обновить сейчас? Tessary перезапустится, ваши "
       "рисунки сохранены.",
       "Обновить", "Позже"},
  };
  for (const auto& s : sets) {
    const Texts t = Texts::for_language(s.language);
    EXPECT_EQ(t.prompt, s.prompt) << s.language;
    EXPECT_EQ(t.update, s.update) << s.language;
    EXPECT_EQ(t.later, s.later) << s.language;
    const size_t at = t.prompt.find("{version}");
    ASSERT_NE(at, std::string_view::npos) << s.language;
    // Searching again from just past the first match proves "{version}" occurs only once, which
    // one replacement of the placeholder needs.
    EXPECT_EQ(t.prompt.find("{version}", at + 1), std::string_view::npos) << s.language;
  }
}

}  // namespace
}  // namespace tessary_desktop_lib::updater
