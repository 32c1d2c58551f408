#pragma once

#include <functional>
#include <string>

#include "core/error.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace velmora::shell {

// The web view trusts the back end's extra certificate authority (VELMORA_CA_FILE) for the community site's host,
// and for nothing else: the certificate the site presents is fetched over TLS, verified against that bundle for the
// host, and then exactly that certificate is accepted for the host. Nothing happens for a site that is not https.
// `done` runs on the main thread once the certificate is accepted or the check failed (the failure's text); the
// context is kept alive until then.
void trust_site_certificate(WebKitWebContext* context, const std::string& ca_file, const std::string& site_base_url,
                            std::function<void(Status)> done);

} // namespace velmora::shell
