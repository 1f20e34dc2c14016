// The KS3 dialect against the vendor's own client, the "ks3" npm package.
// It addresses buckets by virtual host only (bucket.ks3.emu.test:PORT), so
// names under emu.test are resolved to 127.0.0.1 here.
import assert from 'node:assert/strict';
import dns from 'node:dns';
import { createRequire } from 'node:module';

const KS3 = createRequire(import.meta.url)('ks3');

const systemLookup = dns.lookup;
dns.lookup = (hostname, options, callback) => {
  if (typeof options === 'function') {
    callback = options;
    options = {};
  }
  if (hostname === 'emu.test' || hostname.endsWith('.emu.test')) {
    if (options?.all) return process.nextTick(callback, null, [{ address: '127.0.0.1', family: 4 }]);
    return process.nextTick(callback, null, '127.0.0.1', 4);
  }
  return systemLookup(hostname, options, callback);
};

// The SDK's callback calls as a promise of { err, data, res, raw }.
function call(fn, params) {
  return new Promise((resolve) => fn(params, (err, data, res, raw) => resolve({ err, data, res, raw })));
}

function accepted({ err, data, res }, status) {
  assert.ok(!err, `refused with ${err?.code}: ${typeof data === 'string' ? data : ''}`);
  assert.equal(res.statusCode, status);
}

// A refusal with status 403 and, when the answer has a body, the error code.
function refused({ err, data, res }, code) {
  assert.ok(err, `accepted (${res?.statusCode})`);
  assert.equal(res?.statusCode, 403, `refused with ${res?.statusCode}`);
  if (code) assert.match(String(data), new RegExp(`<Code>${code}</Code>`));
}

// [Grantee type, ID or URI, Permission] of each Grant of an ACL document.
function grants(xml) {
  return [...xml.matchAll(/<Grant>([\s\S]*?)<\/Grant>/g)].map(([, g]) => [
    /xsi:type="(\w+)"/.exec(g)?.[1],
    (/<ID>([^<]*)<\/ID>/.exec(g) ?? /<URI>([^<]*)<\/URI>/.exec(g))?.[1],
    /<Permission>([^<]*)<\/Permission>/.exec(g)?.[1],
  ]);
}

export function ks3Checks({ port, bucket, objects, credentials }) {
  const good = new KS3(credentials.accessKeyId, credentials.secretAccessKey, bucket);
  const bad = new KS3(credentials.accessKeyId, 'wrong-secret', bucket);
  // The SDK keeps one configuration for all its clients.
  good.config({ protocol: 'http', baseUrl: `ks3.emu.test:${port}` });
  const { plain, odd } = objects;
  const head = (c, o) => call(c.object.head, { Bucket: bucket, Key: o.key });
  const get = (c, o, range) => call(c.object.get, { Bucket: bucket, Key: o.key, range });
  const acl = (c, o) => call(c.object.getAcl, { Bucket: bucket, Key: o.key });

  return [
    ['HEAD of a key with blanks and a slash', async () => {
      const r = await head(good, plain);
      accepted(r, 200);
      const h = r.res.headers;
      assert.equal(Number(h['content-length']), plain.data.length);
      assert.equal(h.etag, `"${plain.md5}"`);
      assert.equal(h['content-type'], 'text/plain');
      assert.equal(h['x-kss-storage-class'], 'ARCHIVE');
      assert.equal(h['x-kss-restore'], 'ongoing-request="true"');
      assert.equal(h['x-kss-meta-origin'], 'conformance');
    }],
    ['ranged GET returns the bytes of the file', async () => {
      const r = await get(good, plain, 'bytes=100-1099');
      accepted(r, 206);
      assert.equal(r.res.headers['content-range'], `bytes 100-1099/${plain.data.length}`);
      assert.ok(Buffer.from(r.raw).equals(plain.data.subarray(100, 1100)), 'the body differs from the file');
    }],
    ['GET ?acl names the owner and the all-users group', async () => {
      const r = await acl(good, plain);
      accepted(r, 200);
      const owner = /<Owner><ID>([^<]+)<\/ID>/.exec(r.data)?.[1];
      assert.ok(owner, 'no owner');
      assert.deepEqual(grants(r.data), [
        ['CanonicalUser', owner, 'FULL_CONTROL'],
        ['Group', 'http://acs.ksyun.com/groups/global/AllUsers', 'READ'],
      ]);
    }],
    ['HEAD and GET of a key with + % ? # é and sub-delimiters', async () => {
      const h = await head(good, odd);
      accepted(h, 200);
      assert.equal(Number(h.res.headers['content-length']), odd.data.length);
      assert.equal(h.res.headers['x-kss-storage-class'], undefined);  // STANDARD is not announced
      const r = await get(good, odd, `bytes=0-${odd.data.length - 1}`);
      accepted(r, 206);
      assert.ok(Buffer.from(r.raw).equals(odd.data), 'the body differs from the file');
    }],
    ['HEAD with a wrong secret is refused', async () => refused(await head(bad, plain))],
    ['ranged GET with a wrong secret is refused',
      async () => refused(await get(bad, plain, 'bytes=0-9'), 'SignatureDoesNotMatch')],
    ['GET ?acl with a wrong secret is refused',
      async () => refused(await acl(bad, plain), 'SignatureDoesNotMatch')],
  ];
}
