/*
 * Chooses the update prompt's text set. `app_language` looks up the language text in a store
 * snapshot: the page's chosen language first, then the system one. `Texts::for_language` maps the
 * first two bytes of that text, ASCII-lower-cased, to one of six constant sets, with English for
 * everything else.
 */
#include "desktop/updater/texts.h"

namespace tessary_desktop_lib::updater {

namespace {

std::string_view find(const Snapshot& snapshot, const std::string& instance,
                      const std::string& key, bool& found) {
  // `found` tells a key with an empty value apart from a missing one; the returned view alone
  // cannot.
  found = false;
  auto inst = snapshot.find(instance);
  if (inst == snapshot.end()) return {};
  auto it = inst->second.find(key);
  if (it == inst->second.end()) return {};
  found = true;
  return it->second;
}

constexpr Texts kEnglish{
    "A new version of Tessary ({version}) is available. Update now? Tessary will restart; "
    "your drawings are saved.",
    "Update", "Later"};
constexpr Texts kFrench{
    "Une nouvelle version de Tessary ({version}) est disponible. La mettre à jour maintenant ? "
    "Tessary va redémarrer, vos dessins sont enregistrés.",
    "Mettre à jour", "Plus tard"};
constexpr Texts kSpanish{
    "Hay una nueva versión de Tessary ({version}). ¿Actualizar ahora? Tessary se reiniciará; "
    "tus dibujos están guardados.",
    "Actualizar", "Más tarde"};
constexpr Texts kPortuguese{
    "Uma nova versão do Tessary ({version}) está disponível. Atualizar agora? O Tessary vai "
    "reiniciar; seus desenhos estão salvos.",
    "Atualizar", "Mais tarde"};
constexpr Texts kTurkish{
    "Tessary'un yeni bir sürümü ({version}) hazır. Şimdi güncellensin mi? Tessary yeniden "
    "başlayacak; çizimleriniz kaydedildi.",
    "Güncelle", "Daha sonra"};
constexpr Texts kRussian{
    "Доступна новая версия Tessary ({version}). Обновить сейчас? Tessary перезапустится, ваши "
    "рисунки сохранены.",
    "Обновить", "Позже"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// A stored "app-language" wins even when empty, and that empty text then selects English.
std::string app_language(const Snapshot& snapshot) {
  bool found = false;
  std::string_view chosen = find(snapshot, "i18n", "app-language", found);
  if (found) return std::string(chosen);
  std::string_view system = find(snapshot, "desktop", "system-language", found);
  if (found) return std::string(system);
  return {};
}

Texts Texts::for_language(std::string_view language) {
  // Empty or one-byte text, e.g. "f", gets English.
  if (language.size() < 2) return kEnglish;
  // Two bytes must not end inside a character.
  if (language.size() > 2) {
    auto third = static_cast<unsigned char>(language[2]);
    // A continuation byte in third place means the second byte starts a multi-byte character, e.g.
    // "f\xC3\xA9", so the pair would be cut.
    if (third >= 0x80 && third <= 0xBF) return kEnglish;
  }
  // Only ASCII letters are lowered, so "Fr-CA" gives "fr", and non-ASCII bytes pass through and
  // match no set.
  const std::string pair{ascii_lower(language[0]), ascii_lower(language[1])};
  if (pair == "fr") return kFrench;
  if (pair == "es") return kSpanish;
  if (pair == "pt") return kPortuguese;
  if (pair == "tr") return kTurkish;
  if (pair == "ru") return kRussian;
  return kEnglish;
}

}  // namespace tessary_desktop_lib::updater
