#include "host/services/code_scanner.h"

#include "engine/channel_names.h"
#include "host/services/service_support.h"

namespace varnel::host {

void registerCodeScanner(engine::PluginRegistrar& registrar) {
  registrar.addMethodChannel(engine::channels::kCodeScanner,
                             unimplementedMethods(engine::channels::kCodeScanner));
  registrar.addEventChannel(engine::channels::kCodeScannerEvents);
}

}  // namespace varnel::host
