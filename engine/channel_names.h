/*
 * Gives both ends of a channel one spelling to share: the channel table finds handlers and
 * listeners by exact string, so a call under a differing name finds no handler.
 */
#pragma once
// The names of the platform channels between App and the host program's services.
namespace varnel::engine::channels {

inline constexpr const char* kEmojiSupport = "varnel/emoji_support";
inline constexpr const char* kFileSelector = "varnel/file_selector";
inline constexpr const char* kLocalNotifications = "varnel/local_notifications";
inline constexpr const char* kSecureStorage = "varnel/secure_storage";
inline constexpr const char* kWebRtc = "varnel/webrtc";
// A service with both replies and pushed events needs two names, since one owner map covers both
// kinds of channel.
inline constexpr const char* kWebRtcEvents = "varnel/webrtc/events";
inline constexpr const char* kCodeScanner = "varnel/code_scanner";
inline constexpr const char* kCodeScannerEvents = "varnel/code_scanner/events";
inline constexpr const char* kPackageInfo = "varnel/package_info";
inline constexpr const char* kPreferences = "varnel/preferences";
inline constexpr const char* kSqlite = "varnel/sqlite";
inline constexpr const char* kUrlLauncher = "varnel/url_launcher";

}  // namespace varnel::engine::channels
