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

// The schemes that a script may connect to, unless the policy blocks them, each with the schemes
// that its source in a policy also lets through: `ws:` allows `wss:`, `http:` and `https:`.
const CONNECT_SCHEMES = {
  http: ['http', 'https'],
  https: ['https'],
  ws: ['ws', 'wss', 'http', 'https'],
  wss: ['wss', 'https'],
  blob: ['blob'],
  data: ['data'],
};

// The Content-Security-Policy that keeps a document or worker from connecting to a blocked scheme,
// or undefined when the policy blocks none of them. A scheme is left out when its source would let
// a blocked one through, so blocking `wss` alone keeps workers from `ws` too. A context that a
// document starts, such as a worker from a blob or a frame of its own text, inherits it.
function connectPolicyOf(policy) {
  const blocked = new Set(policy.blocked_schemes.map((scheme) => scheme.toLowerCase()));
  const schemes = Object.keys(CONNECT_SCHEMES);
  if (!schemes.some((scheme) => blocked.has(scheme))) return undefined;
  const letsBlockedIn = (scheme) => CONNECT_SCHEMES[scheme].some((each) => blocked.has(each));
  const allowed = schemes.filter((scheme) => !letsBlockedIn(scheme));
  const sources = allowed.map((scheme) => `${scheme}:`).join(' ');
  return `connect-src ${sources || "'none'"}`;
}

module.exports = { connectPolicyOf, refusalOf };
