/*
 * Checks a URL that will carry a credential. The text is parsed as a URI reference and must have a
 * host. The scheme is lower-cased, https is accepted as it is, and http is accepted only when the
 * bare host is a loopback IP literal. Every other URL fails with a message that states both rules.
 */
#include "autounseal/checkurl.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/format.h"
#include "base/net.h"

namespace tavik::autounseal {

bool loopbackHost(std::string_view host) { return IsLoopbackLiteral(host); }

Status CheckURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return Fail(Errorf("%q is not a usable URL: %w", text, Error(parsed.error().message())));
  }
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) return Fail(Errorf("%q has no host", text));

  std::string scheme(u.scheme());
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme == "https") return {};
  if (scheme == "http") {
    // The host without port and without the brackets of an IPv6 literal.
    std::string host;
    // An IPv6 literal is taken from the parsed address, so the loopback test gets it without
    // brackets.
    if (u.host_type() == boost::urls::host_type::ipv6) {
      host = u.host_ipv6_address().to_string();
    } else {
      host = u.host();
    }
    if (loopbackHost(host)) return {};
  }
  return Fail(Errorf(
      "%q must be an https:// URL: a credential must not cross the network in cleartext (http:// is allowed "
      "only to a literal loopback address: 127.0.0.0/8 or ::1)",
      text));
}

}  // namespace tavik::autounseal
