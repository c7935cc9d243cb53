'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

/**
 * Makes a self-signed certificate in `folder` for 127.0.0.1 and `hosts`. `key` and `cert` are for
 * `https.createServer`; `file` is for SSL_CERT_FILE.
 */
function makeCertificate(folder, hosts = ['localhost']) {
  const file = path.join(folder, 'certificate.pem');
  const keyFile = path.join(folder, 'key.pem');
  const names = ['IP:127.0.0.1', ...hosts.map((host) => `DNS:${host}`)].join(',');
  const request = 'req -x509 -nodes -days 2 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj /CN=test';
  execFileSync(
    'openssl',
    [...request.split(' '), '-addext', `subjectAltName=${names}`, '-keyout', keyFile, '-out', file],
    { stdio: 'pipe' },
  );
  return { file, key: fs.readFileSync(keyFile), cert: fs.readFileSync(file) };
}

module.exports = { makeCertificate };
