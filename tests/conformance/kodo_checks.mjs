// The Kodo dialect against the vendor's own client, "qiniu": its bucket
// manager's stat (it signs the "Qiniu" form, with the X-Qiniu-Date header
// and, on a non-default port, the port written twice in the Host line) at
// the management host 127.0.0.1:PORT, and the addresses of its private-URL
// signer fetched from the bucket's download domain <bucket>.localhost:PORT.
// Its address builder leaves '?', '#' and '%' in keys raw, so only a key
// without them is downloaded; the stat names any key.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import http from 'node:http';
import { createRequire } from 'node:module';

const qiniu = createRequire(import.meta.url)('qiniu');

// A GET of url sent to 127.0.0.1 with the Host header of the URL (libcurl
// resolves *.localhost by itself; Node's resolver may not).
function fetch(url, port, headers = {}) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: u.pathname + u.search, headers: { ...headers, Host: u.host } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      });
    req.on('error', reject);
  });
}

export function kodoChecks({ port, bucket, objects, credentials }) {
  const manager = (secret) => {
    const config = new qiniu.conf.Config();
    config.useHttpsDomain = false;
    const host = `127.0.0.1:${port}`;
    config.zone = new qiniu.conf.Zone([], [], host, host, host, host);
    return new qiniu.rs.BucketManager(new qiniu.auth.digest.Mac(credentials.accessKeyId, secret), config);
  };
  const good = manager(credentials.secretAccessKey);
  const bad = manager('wrong-secret');
  const { plain, odd } = objects;
  const stat = (m, o) => new Promise((resolve) => {
    m.stat(bucket, o.key, (err, body, info) => resolve({ err, body, status: info?.statusCode }));
  });
  const domain = `http://${bucket}.localhost:${port}`;
  const inAnHour = () => Math.floor(Date.now() / 1000) + 3600;

  return [
    ['stat of a key with blanks and a slash', async () => {
      const r = await stat(good, plain);
      assert.ok(!r.err, `refused: ${r.err?.message}`);
      assert.equal(r.status, 200, JSON.stringify(r.body));
      assert.equal(r.body.fsize, plain.data.length);
      assert.equal(r.body.type, 2);
      assert.equal(r.body.md5, plain.md5);
      assert.equal(r.body.mimeType, 'text/plain');
    }],
    ['stat of a key with + % ? # é and sub-delimiters', async () => {
      const r = await stat(good, odd);
      assert.equal(r.status, 200, JSON.stringify(r.body));
      assert.equal(r.body.fsize, odd.data.length);
      assert.equal(r.body.type, 0);
    }],
    ['its private address serves the bytes, whole and ranged', async () => {
      const url = good.privateDownloadUrl(domain, plain.key, inAnHour());
      const whole = await fetch(url, port);
      assert.equal(whole.status, 200, whole.body.toString());
      assert.ok(whole.body.equals(plain.data), 'the body differs from the file');
      assert.equal(whole.headers['content-md5'], createHash('md5').update(plain.data).digest('base64'));
      assert.equal(whole.headers['x-qn-meta-origin'], 'conformance');
      const part = await fetch(url, port, { Range: 'bytes=100-1099' });
      assert.equal(part.status, 206);
      assert.equal(part.headers['content-range'], `bytes 100-1099/${plain.data.length}`);
      assert.ok(part.body.equals(plain.data.subarray(100, 1100)), 'the body differs from the file');
    }],
    ['stat with a wrong secret is refused', async () => {
      const r = await stat(bad, plain);
      assert.equal(r.status, 401, JSON.stringify(r.body));
    }],
    ['a private address signed with a wrong secret is refused', async () => {
      const r = await fetch(bad.privateDownloadUrl(domain, plain.key, inAnHour()), port);
      assert.equal(r.status, 401);
      assert.match(JSON.parse(r.body).error, /does not match/);
    }],
    ['a private address past its deadline is refused', async () => {
      const r = await fetch(good.privateDownloadUrl(domain, plain.key, Math.floor(Date.now() / 1000) - 10), port);
      assert.equal(r.status, 401);
      assert.match(JSON.parse(r.body).error, /out of date/);
    }],
  ];
}
