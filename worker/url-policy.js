'use strict';

const VIEW_SOURCE = 'view-source:';

function matchesDomain(host, entry) {
  const pattern = entry.trim().toLowerCase();
  if (!pattern.startsWith('*.')) return host === pattern;
  return host === pattern.slice(2) || host.endsWith(pattern.slice(1));
}

// Why `policy` forbids loading `address`, or undefined. The engine judges the address it is given;
// this judges what a page goes on to load: redirects, links, frames and resources.
function refusalOf(address, policy) {
  if (!URL.canParse(address)) return 'Invalid URL format';
  const { protocol, hostname, href } = new URL(address);
  const scheme = protocol.slice(0, -1);
  if (policy.blocked_schemes.some((blocked) => blocked.toLowerCase() === scheme)) {
    return `URL scheme '${scheme}' is blocked by core_browser policy`;
  }
  const domains = policy.allowed_domains;
  if (domains.length > 0 && !domains.some((entry) => matchesDomain(hostname, entry))) {
    return `URL host '${hostname}' is not in allowed_domains`;
  }
  return protocol === VIEW_SOURCE ? refusalOf(href.slice(VIEW_SOURCE.length), policy) : undefined;
}

module.exports = { refusalOf };
