// The four UI languages: completeness of the text data, exact wording of a sample of texts, the
// fallback to German, the language resolution and the switch of a visible text through a scope.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <QWidget>
#include <set>
#include <stdexcept>
#include <string>

#include "ui/l10n/app_localizations.h"
#include "storage/storage_backend_fakes.h"
#include "support/async_test.h"
#include "ui/l10n/locale_binding.h"
#include "ui/l10n/localization_scope.h"
#include "ui/l10n/text_ids.h"
#include "ui/providers.h"
#include "ui/theme/appearance_notifiers.h"

namespace varnel::ui {
namespace {

// Asks the localization classes for texts by language code and key and compares the answers with
// the id list in tid::kAll or with literals written out in the tests. The data tests read tables
// directly, the text and lookup tests cover placeholders, unknown keys and locale names, and the
// scope tests build small widget trees around GreetingLabel. The binding tests go one level
// higher: a choice stored through localeProvider has to arrive in labels and in the toolkit's
// translations. State shared between tests sits on the application object, so tests that touch it
// hold an ApplicationScopeReset declared before their widgets.
const AppLocalizations& lang(const char* code) { return lookupAppLocalizations(code); }

// Collects the names with their braces, as a set, so order and repetition do not count and a
// translation may rearrange its sentence. "Valid for {m}m {ss}s" gives "{m}" and "{ss}". The
// pattern takes ASCII letters only: a name with a digit or an underscore would be missed here and
// so would not be compared between languages.
std::set<QString> placeholders(const QString& text) {
  static const QRegularExpression re(QStringLiteral("\\{[A-Za-z]+\\}"));
  std::set<QString> out;
  // The match iterator is advanced by next() in the body, so the loop header has no step of its
  // own. A text without placeholders gives an empty set, which equals the empty set of the other
  // languages.
  for (auto it = re.globalMatch(text); it.hasNext();) out.insert(it.next().captured(0));
  return out;
}

// Leaves the application without a scope of last resort, whatever a test did.
struct ApplicationScopeReset {
  // Setting an invalid QVariant removes a dynamic property in Qt. The application object outlives
  // a single test, so a French scope left here would turn later checks for the German default into
  // failures. Being a destructor, it also runs when an ASSERT leaves the test early.
  ~ApplicationScopeReset() { qApp->setProperty(kScopeProperty, QVariant()); }
};

// Works in two passes: first the key sets are compared as a whole, then the texts are looked at
// one by one. The first pass finds surplus keys in a language, which the second could not see
// because it walks the declared ids only.
TEST(L10nData, EveryTextIdHasFourNonEmptyTextsWithTheSamePlaceholders) {
  std::set<std::string> ids;
  for (TextId id : tid::kAll) {
    // insert() reports false in second when the key is already there. Without this check two ids
    // sharing a key would collapse into one set entry and the comparison below would still
    // succeed.
    EXPECT_TRUE(ids.insert(std::string(id.key)).second) << "duplicate id " << id.key;
  }
  // A floor on the number of ids, so that an empty or badly cut list cannot let the loops below
  // pass without checking anything. It is an ASSERT because the remaining comparisons mean nothing
  // with such a list. Removing many texts on purpose means lowering this number.
  ASSERT_GT(ids.size(), 400u);
  for (const char* code : {"de", "en", "es", "fr"}) {
    // The keys are held in a local so that begin() and end() below belong to the same object, even
    // if keys() returns a fresh container at each call.
    const auto keys = lang(code).keys();
    // Exactly the declared ids: nothing missing, nothing the code cannot name.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), ids) << code;
  }
  for (TextId id : tid::kAll) {
    const std::string key(id.key);
    // German is the reference for the placeholders. ownText() is used rather than text(), because
    // text() falls back to German and would hide a missing translation. The ASSERT that follows
    // guards the dereference of de in the inner loop.
    const auto de = lang("de").ownText(id.key);
    ASSERT_TRUE(de.has_value()) << key;
    // German is in this list again although its placeholders are then compared with themselves:
    // the check for blank text still has to cover it.
    for (const char* code : {"de", "en", "es", "fr"}) {
      const auto t = lang(code).ownText(id.key);
      ASSERT_TRUE(t.has_value()) << code << " " << key;
      // Trimming first makes a text of nothing but spaces or line breaks count as empty, which a
      // plain isEmpty() would let through.
      EXPECT_FALSE(t->trimmed().isEmpty()) << code << " " << key;
      // Catches a renamed or dropped placeholder. If the French text of localSecurity::lockMinutes
      // said {minute} where German says {minutes}, the sets would differ here; at run time the
      // argument "minutes" would find nothing to replace and the braces would stay visible.
      EXPECT_EQ(placeholders(*t), placeholders(*de)) << code << " " << key;
    }
  }
}

// The table rows are filled by position, and the order is en, de, es, fr, not the de, en, es, fr
// of the loops above. All four are plain C strings, so the compiler accepts swapped columns; only
// the test below would notice. The strings are read as UTF-8.
struct Quote {
  TextId id;
  const char* en;
  const char* de;
  const char* es;
  const char* fr;
};

// One or more texts of every screen area, as the screens must show them.
const Quote kQuotes[] = {
    {tid::incomingCall::acceptFailed,
     "Call failed",
     "Anruf fehlgeschlagen",
     "La llamada falló",
     "Échec de l’appel"},
    {tid::inCall::ringing,
     "Ringing…",
     "Klingelt…",
     "Llamando…",
     "Ça sonne…"},
    {tid::callBanner::connected,
     "Connected",
     "Verbunden",
     "Conectado",
     "Connecté"},
    {tid::keyError::details,
     "Details: {reason}",
     "Details: {reason}",
     "Details: {reason}",
     "Details: {reason}"},
    {tid::home::chats,
     "Chats",
     "Chats",
     "Chats",
     "Discussions"},
    {tid::login::subtitleSignIn,
     "Sign in to your account",
     "Melde dich mit deinem Konto an",
     "Inicia sesión en tu cuenta",
     "Connecte-toi à ton compte"},
    {tid::login::toggleToRegister,
     "No account yet? Register",
     "Noch kein Konto? Registrieren",
     "¿Aún no tienes cuenta? Regístrate",
     "Pas encore de compte ? S'inscrire"},
    {tid::login::rememberSubtitle,
     "Email and password are stored in the encrypted vault and prefilled at the next start. Only accessible after passphrase or biometrics.",
     "E-Mail und Passwort werden im verschlüsselten Tresor abgelegt und beim nächsten Start vorbelegt. Zugänglich nur nach Passphrase bzw. Biometrie.",
     "El correo y la contraseña se guardan en la caja fuerte cifrada y se rellenan al próximo inicio. Solo accesibles tras la frase de contraseña o la biometría.",
     "L’adresse e-mail et le mot de passe sont conservés dans le coffre chiffré et pré-remplis au prochain démarrage. Accessibles uniquement après la phrase secrète ou la biométrie."},
    {tid::pinLogin::lockedOut,
     "Too many failed attempts – PIN login has been removed. Please sign in again with your password.",
     "Zu viele Fehlversuche – PIN-Login wurde entfernt. Bitte melde dich erneut mit Passwort an.",
     "Demasiados intentos fallidos. Se ha eliminado el inicio de sesión con PIN. Vuelve a iniciar sesión con tu contraseña.",
     "Trop de tentatives incorrectes – la connexion par code PIN a été supprimée. Merci de te reconnecter avec ton mot de passe."},
    {tid::vaultUnlock::discardBody,
     "Without the passphrase, the locally stored messages and keys cannot be recovered — not even by the operator. If you continue, all local data on this device is deleted and you start over. Messages still held on the server are unaffected.",
     "Ohne die Passphrase lassen sich die lokal gespeicherten Nachrichten und Schlüssel nicht wiederherstellen – auch nicht durch den Betreiber. Wenn du fortfährst, werden alle lokalen Daten dieses Geräts gelöscht und du beginnst neu. Nachrichten, die noch auf dem Server liegen, bleiben erhalten.",
     "Sin la frase de contraseña, los mensajes y claves guardados localmente no se pueden recuperar, ni siquiera por el operador. Si continúas, se borrarán todos los datos locales de este dispositivo y empezarás de nuevo. Los mensajes que sigan en el servidor no se ven afectados.",
     "Sans la phrase secrète, les messages et clés stockés localement sont irrécupérables — même pour l’exploitant. Si vous continuez, toutes les données locales de cet appareil seront supprimées et vous repartirez de zéro. Les messages encore présents sur le serveur ne sont pas concernés."},
    {tid::passphrase::failure,
     "The passphrase could not be set up: {error}",
     "Die Passphrase konnte nicht eingerichtet werden: {error}",
     "No se pudo configurar la frase de contraseña: {error}",
     "La phrase secrète n’a pas pu être définie : {error}"},
    {tid::pinSetup::entriesDiffer,
     "PINs don't match",
     "PINs stimmen nicht überein",
     "Los PIN no coinciden",
     "Les codes PIN ne correspondent pas"},
    {tid::deviceLinkSuggestion::note,
     "Without it, this device gets its own identity — your contacts would see a changed safety number. Existing chat history cannot be transferred either way.",
     "Ohne Übernahme bekommt dieses Gerät eine eigene Identität – deine Kontakte sehen dann eine geänderte Sicherheitsnummer. Der bisherige Chatverlauf lässt sich in keinem Fall übertragen.",
     "Sin ello, este dispositivo obtendrá su propia identidad y tus contactos verían un número de seguridad distinto. El historial de chats no se puede transferir en ningún caso.",
     "Sans cela, cet appareil obtient sa propre identité — vos contacts verraient un numéro de sécurité modifié. L’historique des conversations ne peut de toute façon pas être transféré."},
    {tid::settings::historySnackBar,
     "Deleted {n} messages locally",
     "{n} Nachrichten lokal gelöscht",
     "{n} mensajes eliminados localmente",
     "{n} messages supprimés localement"},
    {tid::settings::historyDialogBody,
     "All messages stored on this device will be deleted and are then gone for good – including for you. They cannot be fetched from the server again, because the keys needed to decrypt them have already been discarded.\n\nYour identity, your contacts and ongoing conversations remain intact; new messages keep working normally.",
     "Alle auf diesem Gerät gespeicherten Nachrichten werden gelöscht und sind danach unwiederbringlich verloren – auch für dich. Die Nachrichten können nicht erneut vom Server geholt werden, weil die zugehörigen Schlüssel bereits verworfen wurden.\n\nDeine Identität, deine Kontakte und laufende Unterhaltungen bleiben erhalten; neue Nachrichten funktionieren normal weiter.",
     "Se eliminarán todos los mensajes guardados en este dispositivo y se perderán de forma definitiva, también para ti. No podrán volver a descargarse del servidor, porque las claves necesarias para descifrarlos ya se han destruido.\n\nTu identidad, tus contactos y las conversaciones en curso se mantienen; los mensajes nuevos seguirán funcionando con normalidad.",
     "Tous les messages enregistrés sur cet appareil seront supprimés et définitivement perdus, y compris pour vous. Ils ne pourront pas être récupérés depuis le serveur, car les clés nécessaires à leur déchiffrement ont déjà été détruites.\n\nVotre identité, vos contacts et les conversations en cours sont conservés ; les nouveaux messages continuent de fonctionner normalement."},
    {tid::appearance::languageSystem,
     "System",
     "System",
     "Sistema",
     "Système"},
    {tid::appearance::languageSpanish,
     "Español",
     "Español",
     "Español",
     "Español"},
    {tid::localSecurity::lockMinutes,
     "The app locks after {minutes} minutes of inactivity.",
     "Die App sperrt sich nach {minutes} Minuten Inaktivität.",
     "La aplicación se bloquea tras {minutes} minutos de inactividad.",
     "L’application se verrouille après {minutes} minutes d’inactivité."},
    {tid::devices::removeDialogText,
     "No further messages will be encrypted to “{name}”. Messages already delivered there stay on that device — only the retention limit removes those.",
     "An „{name}“ werden danach keine Nachrichten mehr verschlüsselt. Bereits dort zugestellte Nachrichten bleiben auf dem Gerät – dagegen hilft nur die Aufbewahrungsfrist.",
     "No se cifrarán más mensajes para «{name}». Los mensajes ya entregados permanecen en ese dispositivo; solo el plazo de conservación los elimina.",
     "Plus aucun message ne sera chiffré pour « {name} ». Les messages déjà livrés y restent — seule la durée de conservation les supprime."},
    {tid::devices::compareSafetyNumbers,
     "Compare device safety numbers",
     "Geräte-Sicherheitsnummern vergleichen",
     "Comparar los números de seguridad de los dispositivos",
     "Comparer les numéros de sécurité des appareils"},
    {tid::devices::ownDevicesName, "Your devices", "Eigene Geräte", "Tus dispositivos",
     "Vos appareils"},
    {tid::login::invalidLogin, "Invalid email or password", "Ungültige E-Mail oder Passwort",
     "Correo electrónico o contraseña no válidos", "E-mail ou mot de passe invalide"},
    {tid::update::checking,
     "Checking …",
     "Suche läuft …",
     "Buscando …",
     "Recherche en cours …"},
    {tid::newDeviceLink::instruction,
     "On your already set up device, open Settings → \"Link new device\" and scan this QR code – or enter the code manually.",
     "Öffne auf deinem bereits eingerichteten Gerät Einstellungen → „Neues Gerät verknüpfen“ und scanne diesen QR-Code – oder gib den Code manuell ein.",
     "En tu dispositivo ya configurado, abre Ajustes → «Vincular nuevo dispositivo» y escanea este código QR, o introduce el código manualmente.",
     "Sur ton appareil déjà configuré, ouvre Paramètres → « Lier un nouvel appareil » et scanne ce code QR, ou saisis le code manuellement."},
    {tid::newDeviceLink::validity,
     "Valid for {m}m {ss}s",
     "Gültig für noch {m}m {ss}s",
     "Válido durante {m}m {ss}s más",
     "Valide encore {m} min {ss} s"},
    {tid::oldDeviceLink::instruction,
     "On the new device, open \"Transfer from another device\". Scan the QR code there or enter the displayed code here.",
     "Öffne auf dem neuen Gerät „Von anderem Gerät übernehmen“. Scanne dort den QR-Code oder gib den angezeigten Code hier ein.",
     "En el nuevo dispositivo, abre «Transferir desde otro dispositivo». Escanea allí el código QR o introduce aquí el código mostrado.",
     "Sur le nouvel appareil, ouvre « Transférer depuis un autre appareil ». Scanne le code QR à cet endroit ou saisis ici le code affiché."},
    // The form of the whole 104-character code, not of its first sixteen characters.
    {tid::oldDeviceLink::codeFieldHint,
     "XXXX-XXXX-…-XXXX (26 groups of four)",
     "XXXX-XXXX-…-XXXX (26 Vierergruppen)",
     "XXXX-XXXX-…-XXXX (26 grupos de cuatro)",
     "XXXX-XXXX-…-XXXX (26 groupes de quatre)"},
    {tid::profile::phoneHint,
     "+1 555 123 4567",
     "+49 123 456789",
     "+34 600 123 456",
     "+33 6 12 34 56 78"},
    {tid::profile::usernameLength,
     "2–50 characters",
     "2–50 Zeichen",
     "2 a 50 caracteres",
     "2 à 50 caractères"},
    {tid::userPicker::searchFailed,
     "Search failed: ",
     "Suche fehlgeschlagen: ",
     "Error en la búsqueda: ",
     "Échec de la recherche : "},
    {tid::statusBar::updateTooltip,
     "Update to version {version} available",
     "Update auf Version {version} verfügbar",
     "Actualización a la versión {version} disponible",
     "Mise à jour vers la version {version} disponible"},
    {tid::connection::connecting,
     "Connecting…",
     "Verbinde…",
     "Conectando…",
     "Connexion en cours…"},
    {tid::dayLabel::today,
     "Today",
     "Heute",
     "Hoy",
     "Aujourd’hui"},
    {tid::logViewer::stripNotConnected,
     "🔌 Server logs disconnected – tap the link icon to connect",
     "🔌 Server-Logs getrennt – tippe auf Link-Icon zum Verbinden",
     "🔌 Registros del servidor desconectados: toca el icono de enlace para conectar",
     "🔌 Journaux du serveur déconnectés – touche l'icône de lien pour te connecter"},
    {tid::chatView::historyUnavailable,
     "No key is available on this device for this older message.",
     "Für diese ältere Nachricht ist auf diesem Gerät kein Schlüssel verfügbar.",
     "No hay una clave disponible en este dispositivo para este mensaje anterior.",
     "Aucune clé n’est disponible sur cet appareil pour cet ancien message."},
    {tid::chatSend::chainChanged,
     "Message could not be sent – the chat has changed. Tap the message to retry.",
     "Nachricht konnte nicht gesendet werden – Der Chat hat sich verändert. Tippe zum Wiederholen auf die Nachricht.",
     "No se pudo enviar el mensaje: el chat ha cambiado. Toca el mensaje para reintentar.",
     "Le message n'a pas pu être envoyé – la discussion a changé. Touche le message pour réessayer."},
    {tid::trustGate::directGateText,
     "Compare the safety number with {name} before you exchange messages. Only then can you be sure that nobody but the two of you can read along.",
     "Vergleiche die Sicherheitsnummer mit {name}, bevor ihr Nachrichten austauscht. Nur dann ist sichergestellt, dass ausschließlich ihr beide mitlesen könnt.",
     "Compara el número de seguridad con {name} antes de intercambiar mensajes. Solo así tienes la certeza de que nadie más que vosotros dos puede leer.",
     "Comparez le numéro de sécurité avec {name} avant d'échanger des messages. C'est la seule façon d'être sûr que personne d'autre que vous deux ne peut lire."},
    {tid::chatHeader::deleteText,
     "\"{name}\" will be permanently deleted for both participants, including all messages. This cannot be undone.",
     "\"{name}\" wird für beide Teilnehmer unwiderruflich gelöscht, inklusive aller Nachrichten. Das kann nicht rückgängig gemacht werden.",
     "\"{name}\" se eliminará de forma permanente para ambos participantes, incluidos todos los mensajes. Esto no se puede deshacer.",
     "« {name} » sera définitivement supprimée pour les deux participants, y compris tous les messages. Cette action est irréversible."},
    {tid::chatTimeline::outgoingPrefix,
     "Outgoing: ",
     "Ausgehend: ",
     "Saliente: ",
     "Sortant : "},
    {tid::chatList::emptyHint,
     "Tap the pencil icon in the bottom right\nto start a chat",
     "Tippe auf das Stift-Symbol unten rechts\num einen Chat zu starten",
     "Toca el icono del lápiz abajo a la derecha\npara iniciar un chat",
     "Touche l'icône crayon en bas à droite\npour démarrer une discussion"},
    {tid::chatList::youPrefix,
     "You: ",
     "Du: ",
     "Tú: ",
     "Vous : "},
    {tid::newChat::directChat,
     "1:1 chat",
     "1:1-Chat",
     "Chat 1 a 1",
     "Discussion 1 à 1"},
    {tid::groupSettings::deleteGroupText,
     "\"{name}\" will be permanently deleted for all members, including all messages. This cannot be undone.",
     "\"{name}\" wird für alle Mitglieder unwiderruflich gelöscht, inklusive aller Nachrichten. Das kann nicht rückgängig gemacht werden.",
     "\"{name}\" se eliminará de forma permanente para todos los miembros, incluidos todos los mensajes. Esto no se puede deshacer.",
     "« {name} » sera définitivement supprimée pour tous les membres, y compris tous les messages. Cette action est irréversible."},
    {tid::groupSettings::removeMemberText,
     "Really remove {name} from the group?",
     "{name} wirklich aus der Gruppe entfernen?",
     "¿Seguro que quieres eliminar a {name} del grupo?",
     "Voulez-vous vraiment retirer {name} du groupe ?"},
    {tid::safetyNumber::qrCaption,
     "QR code for comparison – the other side opens the same screen.",
     "QR-Code zum Abgleich – die Gegenseite öffnet denselben Bildschirm.",
     "Código QR para comparar: la otra persona abre la misma pantalla.",
     "Code QR pour la comparaison : l’autre personne ouvre le même écran."},
    {tid::safetyNumber::copied,
     "Copied!",
     "Kopiert!",
     "¡Copiado!",
     "Copié !"},
};

// Texts are requested without arguments, so the placeholders are part of the comparison:
// keyError::details must come back as "Details: {reason}". Changing a quoted text in the language
// data means changing its row in the table as well, including typographic marks such as … or the
// curly apostrophe.
TEST(L10nData, TextsAreWordedExactlyInEachLanguage) {
  for (const Quote& q : kQuotes) {
    // fromUtf8 is needed because the table holds umlauts, accents, dashes and ellipses. The checks
    // are EXPECTs, so one run reports each differing text with its key instead of stopping at the
    // first.
    EXPECT_EQ(lang("en").text(q.id), QString::fromUtf8(q.en)) << q.id.key;
    EXPECT_EQ(lang("de").text(q.id), QString::fromUtf8(q.de)) << q.id.key;
    EXPECT_EQ(lang("es").text(q.id), QString::fromUtf8(q.es)) << q.id.key;
    EXPECT_EQ(lang("fr").text(q.id), QString::fromUtf8(q.fr)) << q.id.key;
  }
}

// Compares the languages with each other and pins no wording, so the German text can be edited
// without touching this test, as long as the other three follow. On its own it would also pass for
// a language with no entry, since text() would then fall back to German.
TEST(L10nData, TextsThatAreGermanEverywhereAreTheSameInAllFour) {
  for (TextId id : {tid::keyError::headlineLost, tid::keyError::explanationUnavailable}) {
    for (const char* code : {"en", "es", "fr"}) {
      EXPECT_EQ(lang(code).text(id), lang("de").text(id)) << code << " " << id.key;
    }
  }
}

TEST(L10nText, PlaceholdersAreFilledOnceAndUnknownOnesStay) {
  // Argument names are given without braces: "N" fills {N}. The values are strings, so turning a
  // number into text is up to the caller.
  EXPECT_EQ(lang("en").text(tid::login::passwordTooShort, {{"N", QStringLiteral("12")}}),
            QStringLiteral("At least 12 characters"));
  EXPECT_EQ(lang("fr").text(tid::pinLogin::wrongPin, {{"N", QStringLiteral("4")}}),
            QStringLiteral("Code PIN incorrect (4 tentatives restantes)"));
  // A value that looks like a placeholder is inserted as it is, not expanded again.
  EXPECT_EQ(lang("de").text(tid::groupSettings::removeMemberText, {{"name", QStringLiteral("{N}")}}),
            QStringLiteral("{N} wirklich aus der Gruppe entfernen?"));
  // The text has two placeholders and the call supplies one. {version} becomes 2.1 while {size}
  // stays readable in the result, so a forgotten argument is visible on screen and raises no
  // error.
  EXPECT_EQ(lang("en").text(tid::update::offer, {{"version", QStringLiteral("2.1")}}),
            QStringLiteral("Version 2.1 is available to download{size}."));
  // Two arguments are filled in one call. The value "05" arrives already padded, since the doubled
  // letter in {ss} is just a name and not a format: passing "5" would give "9m 5s".
  EXPECT_EQ(lang("es").text(tid::newDeviceLink::validity,
                            {{"m", QStringLiteral("9")}, {"ss", QStringLiteral("05")}}),
            QString::fromUtf8("Válido durante 9m 05s más"));
}

// A language object whose own table is empty: every text it is asked for falls back.
class AppLocalizationsWithoutTexts final : public AppLocalizations {
 public:
  // Constructed directly with a language name, because the lookup functions throw for Italian, as
  // the it_IT case further down shows. That makes it possible to observe the fallback inside
  // text() separately from the choice of a language.
  AppLocalizationsWithoutTexts() : AppLocalizations(QStringLiteral("it")) {}
};

TEST(L10nText, GermanIsTheTextOfLastResort) {
  const AppLocalizationsWithoutTexts none;
  // Establishes first that the object has no entry of its own. Otherwise the German result in the
  // next check might come from its own table and would say nothing about the fallback.
  EXPECT_FALSE(none.defines(tid::login::submitSignIn.key));
  EXPECT_EQ(none.text(tid::login::submitSignIn), QStringLiteral("Anmelden"));
  // The fallback text goes through the same replacement as an own text: {error} in the German
  // sentence is filled with "x".
  EXPECT_EQ(none.text(tid::pinSetup::failure, {{"error", QStringLiteral("x")}}),
            QStringLiteral("PIN konnte nicht gespeichert werden: x"));
  // An id no language knows shows itself rather than nothing.
  EXPECT_EQ(lang("fr").text(std::string_view("nowhere.toBeFound")),
            QStringLiteral("nowhere.toBeFound"));
}

// The region part of a locale must not matter: de_AT and de lead to the same German object, en_US
// and en_GB to the same English one. The languages outside the four are tested for refusal, both
// by isSupported() and by the exception.
TEST(L10nLookup, FourLanguagesByLanguageCodeOnly) {
  struct Case {
    const char* locale;
    const char* expected;  // nullptr: not supported
  };
  const Case cases[] = {{"de", "de"},    {"de_AT", "de"}, {"en_US", "en"}, {"en_GB", "en"},
                        {"es_MX", "es"}, {"fr_CA", "fr"}, {"fr_FR", "fr"}, {"it_IT", nullptr},
                        {"pt_BR", nullptr}, {"nl", nullptr}};
  for (const Case& c : cases) {
    const QLocale locale(QString::fromLatin1(c.locale));
    // Compares two booleans, so one line covers both directions: a supported locale that is
    // refused and an unsupported one that is accepted.
    EXPECT_EQ(AppLocalizationsDelegate::isSupported(locale), c.expected != nullptr) << c.locale;
    if (c.expected) {
      // load() is called only for locales that isSupported() should accept. The name is then
      // checked to be the bare language code: fr_CA has to give "fr", without the region.
      const AppLocalizations& l = AppLocalizationsDelegate::load(locale);
      EXPECT_EQ(l.localeName(), QString::fromLatin1(c.expected)) << c.locale;
    } else {
      // Asking for an unsupported locale throws instead of quietly giving German, so code that
      // cannot be sure of the language has to ask isSupported() or resolve the language first.
      EXPECT_THROW(lookupAppLocalizations(locale), std::invalid_argument) << c.locale;
    }
  }
  // The name alone would not show that the right class stands behind a code. The casts work on
  // pointers, so a wrong class yields null and a failed check rather than a std::bad_cast.
  EXPECT_NE(dynamic_cast<const AppLocalizationsDe*>(&lang("de")), nullptr);
  EXPECT_NE(dynamic_cast<const AppLocalizationsEn*>(&lang("en")), nullptr);
  EXPECT_NE(dynamic_cast<const AppLocalizationsEs*>(&lang("es")), nullptr);
  EXPECT_NE(dynamic_cast<const AppLocalizationsFr*>(&lang("fr")), nullptr);
  EXPECT_FALSE(AppLocalizationsDelegate::shouldReload());
  // The overload taking a code is as strict as the one taking a QLocale. This differs from
  // resolveAppLanguage() and LocalizationScope::apply(), which turn an unknown code into German,
  // as the tests below show.
  EXPECT_THROW(lookupAppLocalizations("xx"), std::invalid_argument);
}

// Covers the decision between the stored choice and the system's list. The result is one of the
// four codes in each case, even for an empty list or the locale "C", so it can go to the strict
// lookup without throwing.
TEST(L10nLookup, LanguageResolution) {
  struct Case {
    // An empty optional stands for "System". A set value is final even if it is not supported:
    // "it" with a French system gives "de", not "fr", so the preferred list is not consulted as a
    // second chance.
    std::optional<QString> chosen;
    QStringList preferred;
    const char* expected;
  };
  const Case cases[] = {
      // "System": the first preferred language that is one of the four, else German.
      {std::nullopt, {"it-IT"}, "de"},
      {std::nullopt, {"fr-CA"}, "fr"},
      {std::nullopt, {"fr-FR", "en-US"}, "fr"},
      {std::nullopt, {"fr_BE"}, "fr"},
      {std::nullopt, {"it-IT", "pt-BR", "es-MX", "fr"}, "es"},
      {std::nullopt, {"en-US", "de-DE"}, "en"},
      {std::nullopt, {}, "de"},
      {std::nullopt, {"C"}, "de"},
      // A chosen language wins over the system's.
      {QStringLiteral("en"), {"fr-FR"}, "en"},
      {QStringLiteral("de"), {"es-ES"}, "de"},
      {QStringLiteral("it"), {"fr-FR"}, "de"},
  };
  for (const Case& c : cases) {
    // For the list it-IT, pt-BR, es-MX, fr the first two are skipped, es-MX is reduced to "es" and
    // wins, and the later fr is not reached. Both separators count, as fr-CA and fr_BE each give
    // "fr". The streamed text names the failing row, with "System" written for an empty choice.
    EXPECT_EQ(resolveAppLanguage(c.chosen, c.preferred), QString::fromLatin1(c.expected))
        << c.chosen.value_or(QStringLiteral("System")).toStdString() << " / "
        << c.preferred.join(',').toStdString();
  }
}

// A small screen part that speaks through its scope, as every screen does.
class GreetingLabel final : public QLabel {
 public:
  // The first text has to be set here, since the label otherwise fills itself only on a language
  // change. The parent is handed to QLabel before retranslate() runs, so the scope lookup can
  // already climb from this widget to its ancestors.
  explicit GreetingLabel(QWidget* parent) : QLabel(parent) { retranslate(); }

 protected:
  // Qt delivers many kinds of change through this handler, such as font, palette or enabled state,
  // so the event type is checked before the text is replaced. The base class is called for each
  // event, including LanguageChange; without that QLabel would miss changes it has to react to.
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QLabel::changeEvent(event);
  }

 private:
  // The localization is looked up again at each call and not kept in a member. A stored reference
  // would still point to the old language after the scope has been switched.
  void retranslate() { setText(AppLocalizations::of(this).text(tid::login::submitSignIn)); }
};

// Builds the chain root, inner, nested, leaf with scopes on root and nested, so that lookups from
// different depths must give different answers. The unscoped widget stands outside this tree and
// serves twice: before and after an application scope exists.
TEST(L10nScope, NearestScopeAppliesAndGermanWithoutOne) {
  ApplicationScopeReset reset;
  QWidget unscoped;
  // maybeOf() answers null when no scope applies, while of() returns a reference and therefore has
  // to settle on a language. Code that must tell "German by scope" from "German by default" needs
  // maybeOf().
  EXPECT_EQ(AppLocalizations::maybeOf(&unscoped), nullptr);
  EXPECT_EQ(AppLocalizations::of(&unscoped).localeName(), QStringLiteral("de"));

  QWidget root;
  LocalizationScope::apply(&root, QStringLiteral("es"));
  auto* inner = new QWidget(&root);
  auto* nested = new QWidget(inner);
  // The second scope sits below the first. From leaf the search meets nested first and stops with
  // English; inner lies above nested, so it is not affected and keeps the Spanish of root.
  LocalizationScope::apply(nested, QStringLiteral("en"));
  auto* leaf = new QWidget(nested);
  EXPECT_EQ(AppLocalizations::of(inner).localeName(), QStringLiteral("es"));
  EXPECT_EQ(AppLocalizations::of(leaf).localeName(), QStringLiteral("en"));

  // A dialog opened over the scope speaks its language too.
  QDialog dialog(inner);
  // A dialog is a window of its own but still has inner as its QObject parent. The lookup must
  // therefore continue across the window boundary; stopping at the dialog would give German here.
  EXPECT_EQ(AppLocalizations::of(&dialog).localeName(), QStringLiteral("es"));

  // An unsupported code in a scope is German, never a failure.
  LocalizationScope::apply(&root, QStringLiteral("it"));
  // The second apply() on the same widget replaces the Spanish scope instead of adding to it. The
  // widget already existed, and its next lookup sees the change.
  EXPECT_EQ(AppLocalizations::of(inner).localeName(), QStringLiteral("de"));

  // The application scope is the last resort for widgets outside every scope.
  LocalizationScope::applyToApplication(QStringLiteral("fr"));
  // The same widget gave German at the start of the test, so the French answer can only come from
  // the application scope. The reset object at the top takes that scope away again.
  EXPECT_EQ(AppLocalizations::of(&unscoped).localeName(), QStringLiteral("fr"));
}

// The labels are created under German and then not touched by the test, so each new text has to
// come from the language change reaching them. Three switches in a row show that a scope can be
// replaced repeatedly, through a code or through a localization object.
TEST(L10nScope, SwitchingTheLanguageChangesVisibleTextsAtOnce) {
  ApplicationScopeReset reset;
  QWidget root;
  auto* layout = new QVBoxLayout(&root);
  LocalizationScope::apply(&root, QStringLiteral("de"));
  // This extra level puts the label two steps below the scoped widget, so a notification that
  // stopped at direct children of root would leave the label in German.
  auto* frame = new QWidget(&root);
  layout->addWidget(frame);
  auto* frameLayout = new QVBoxLayout(frame);
  auto* label = new GreetingLabel(frame);
  frameLayout->addWidget(label);
  // The dialog lives on the stack with root as its parent, so it must be declared after root. It
  // is then destroyed first and leaves root's child list; in the opposite order root would try to
  // delete an object that was not allocated with new. The widgets made with new belong to their
  // parents and need no delete.
  QDialog dialog(&root);
  auto* dialogLabel = new GreetingLabel(&dialog);
  root.show();
  EXPECT_EQ(label->text(), QStringLiteral("Anmelden"));

  LocalizationScope::apply(&root, lookupAppLocalizations("fr"));
  EXPECT_EQ(label->text(), QStringLiteral("Se connecter"));
  // The dialog has not been shown, yet its label has to change as well. A window that is hidden
  // during the switch would otherwise open later with the old text.
  EXPECT_EQ(dialogLabel->text(), QStringLiteral("Se connecter"));

  LocalizationScope::apply(&root, QStringLiteral("es"));
  EXPECT_EQ(label->text(), QString::fromUtf8("Iniciar sesión"));
  LocalizationScope::apply(&root, QStringLiteral("en"));
  EXPECT_EQ(label->text(), QStringLiteral("Sign in"));

  // Top-level windows without a parent follow the application scope.
  GreetingLabel lonely(nullptr);
  // At this point root speaks English, but the label is no descendant of root and no application
  // scope is set, so it starts with the German default.
  EXPECT_EQ(lonely.text(), QStringLiteral("Anmelden"));
  LocalizationScope::applyToApplication(QStringLiteral("fr"));
  // The label existed before the application scope was set, so the change must be announced to
  // existing top-level widgets and not merely be found by later lookups.
  EXPECT_EQ(lonely.text(), QStringLiteral("Se connecter"));
}

TEST(L10nDates, LongDateFollowsTheLanguage) {
  // A single-digit day shows a leading zero at once, and the month is spelled differently in each
  // of the four languages: März, mars, March, marzo. A format taken from the wrong language or
  // from the system locale would therefore be noticed.
  const QDate day(2025, 3, 7);
  EXPECT_EQ(lang("de").formatLongDate(day), QString::fromUtf8("7. März 2025"));
  EXPECT_EQ(lang("fr").formatLongDate(day), QStringLiteral("7 mars 2025"));
  EXPECT_EQ(lang("en").formatLongDate(day), QStringLiteral("March 7, 2025"));
  EXPECT_EQ(lang("es").formatLongDate(day), QStringLiteral("7 de marzo de 2025"));
  EXPECT_NE(lang("de").formatLongDate(day), lang("fr").formatLongDate(day));
}

// The language chosen in the settings reaches every visible text at once and is there again
// after a restart; "System" asks the system's preferred languages.
TEST(L10nBinding, LocaleChoiceSwitchesTheTreeAndSurvivesARestart) {
  ApplicationScopeReset reset;
  // This one box backs both storage providers in both containers and so plays the part of the
  // disk. It is declared outside the inner block because it must outlive the first container for
  // the restart to find the stored choice.
  auto settings = std::make_shared<test::MemoryBox>();
  // The binding's callback holds a reference to this list, so it has to be declared before the
  // block in which the binding lives.
  QStringList system{QStringLiteral("it-IT")};
  {
    ProviderContainer c({storageBackendProvider.overrideWithValue(settings),
                         secureStorageBackendProvider.overrideWithValue(settings)});
    QWidget root;
    auto* layout = new QVBoxLayout(&root);
    auto* label = new GreetingLabel(&root);
    layout->addWidget(label);
    // Declared after the container and root, because it is given both and is thus destroyed before
    // them. The callback returns the current content of the list each time it is called, which
    // lets the test change the system languages later.
    LocaleBinding binding(c, &root, [&system] { return system; });
    // Gives queued events a chance to run before the first check, so the check sees the settled
    // starting state and not one halfway through.
    test::drainEvents();
    // Nothing chosen, Italian system: German.
    EXPECT_EQ(binding.language(), QStringLiteral("de"));
    EXPECT_EQ(label->text(), QStringLiteral("Anmelden"));

    // runTask() carries the asynchronous change through to its end, and the label is checked right
    // after it without another drainEvents(). The new text therefore has to be in place by the
    // time setLocale() has finished.
    test::runTask(c.notifier(localeProvider)->setLocale(Locale{"fr", ""}));
    EXPECT_EQ(label->text(), QStringLiteral("Se connecter"));
    GreetingLabel lonely(nullptr);
    // A label without a parent lies outside root, so its French text shows that the binding sets
    // the application scope in addition to the scope on root.
    EXPECT_EQ(lonely.text(), QStringLiteral("Se connecter"));

    // The region is passed along but does not affect the choice of text: es with MX gives the same
    // Spanish as es alone.
    test::runTask(c.notifier(localeProvider)->setLocale(Locale{"es", "MX"}));
    EXPECT_EQ(label->text(), QString::fromUtf8("Iniciar sesión"));

    // Back to "System", now with a French (Canadian) system: French.
    system = {QStringLiteral("fr-CA"), QStringLiteral("en-US")};
    // An empty choice means following the system again. The list was changed just before, so an
    // answer remembered from the start, it-IT and thus German, would be caught. The label was
    // Spanish until now, so French also proves that a switch took place.
    test::runTask(c.notifier(localeProvider)->setLocale(std::nullopt));
    EXPECT_EQ(label->text(), QStringLiteral("Se connecter"));

    // This is the value the second half expects to find. English differs both from the German
    // default and from the French system used there, so it can only come from the settings.
    test::runTask(c.notifier(localeProvider)->setLocale(Locale{"en", ""}));
    EXPECT_EQ(label->text(), QStringLiteral("Sign in"));
  }
  // A new start over the same settings speaks the stored choice.
  ProviderContainer c({storageBackendProvider.overrideWithValue(settings),
                       secureStorageBackendProvider.overrideWithValue(settings)});
  QWidget root;
  auto* label = new GreetingLabel(&root);
  // The system now prefers French. If the stored choice were lost, the language would be "fr" and
  // the checks below would fail, instead of passing by coincidence.
  LocaleBinding binding(c, &root, [] { return QStringList{QStringLiteral("fr-FR")}; });
  test::drainEvents();
  EXPECT_EQ(binding.language(), QStringLiteral("en"));
  EXPECT_EQ(label->text(), QStringLiteral("Sign in"));
}

// The toolkit's own texts (a text field's context menu) follow the chosen language.
TEST(L10nBinding, ToolkitTextsFollowTheLanguage) {
  ApplicationScopeReset reset;
  auto settings = std::make_shared<test::MemoryBox>();
  ProviderContainer c({storageBackendProvider.overrideWithValue(settings),
                       secureStorageBackendProvider.overrideWithValue(settings)});
  QWidget root;
  LocaleBinding binding(c, &root, [] { return QStringList{QStringLiteral("de-DE")}; });
  test::drainEvents();
  const QString english = QStringLiteral("&Copy");
  // Qt finds a translation by context and source text, here the class name QLineEdit and "&Copy"
  // with its shortcut mark. If no installed translator has the pair, the source text comes back,
  // so this check also fails when Qt's German texts could not be loaded.
  EXPECT_EQ(QCoreApplication::translate("QLineEdit", "&Copy"), QStringLiteral("&Kopieren"));
  test::runTask(c.notifier(localeProvider)->setLocale(Locale{"fr", ""}));
  // Only the difference from English is required, so the test does not depend on how Qt words its
  // French menu entry.
  EXPECT_NE(QCoreApplication::translate("QLineEdit", "&Copy"), english);
  test::runTask(c.notifier(localeProvider)->setLocale(Locale{"en", ""}));
  // English is the source language, so the expected result is the unchanged source text. A German
  // or French translator still installed at this point would answer in its own language.
  EXPECT_EQ(QCoreApplication::translate("QLineEdit", "&Copy"), english);
}

}  // namespace
}  // namespace varnel::ui
