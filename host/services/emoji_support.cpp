/*
 * Hooks the channel up to the shared handler from unimplementedMethods, so a call gets an answer
 * without any work done.
 */
#include "host/services/emoji_support.h"

#include "engine/channel_names.h"
#include "host/services/service_support.h"

namespace varnel::host {

void registerEmojiSupport(engine::PluginRegistrar& registrar) {
  registrar.addMethodChannel(engine::channels::kEmojiSupport,
                             unimplementedMethods(engine::channels::kEmojiSupport));
}

}  // namespace varnel::host
