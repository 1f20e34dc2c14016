// The COS dialect against the vendor's own client, the "cos-nodejs-sdk-v5"
// npm package. Its Ip option sends the requests to 127.0.0.1:PORT while the
// Host header keeps naming the bucket: <name-APPID>.cos.<region>.myqcloud.com.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const COS = createRequire(import.meta.url)('cos-nodejs-sdk-v5');

const region = 'ap-guangzhou';

// The SDK's callback calls as a promise of { err, data }.
function call(client, method, params) {
  return new Promise((resolve) => client[method](params, (err, data) => resolve({ err, data })));
}

function accepted({ err, data }, status) {
  assert.ok(!err, `refused with ${err?.statusCode} ${err?.code ?? ''}`);
  assert.equal(data.statusCode, status);
}

// A refusal with status 403 and, when the answer has a body, the error code.
function refused({ err, data }, code) {
  assert.ok(err, `accepted (${data?.statusCode})`);
  assert.equal(err.statusCode, 403, `refused with ${err.statusCode}`);
  if (code) assert.equal(err.code, code);
}

export function cosChecks({ port, bucket, objects, credentials }) {
  const client = (secret) => new COS({
    SecretId: credentials.accessKeyId,
    SecretKey: secret,
    Protocol: 'http:',
    Ip: `127.0.0.1:${port}`,
    Timeout: 10000,
  });
  const good = client(credentials.secretAccessKey);
  const bad = client('wrong-secret');
  const { plain, odd } = objects;
  const target = (o) => ({ Bucket: bucket, Region: region, Key: o.key });
  const head = (c, o) => call(c, 'headObject', target(o));
  const get = (c, o, range) => call(c, 'getObject', { ...target(o), ...(range ? { Range: range } : {}) });
  const acl = (c, o) => call(c, 'getObjectAcl', target(o));

  return [
    ['HEAD of a key with blanks and a slash', async () => {
      const r = await head(good, plain);
      accepted(r, 200);
      const h = r.data.headers;
      assert.equal(Number(h['content-length']), plain.data.length);
      assert.equal(h.etag, `"${plain.md5}"`);
      assert.equal(h['content-type'], 'text/plain');
      assert.equal(h['x-cos-storage-class'], 'DEEP_ARCHIVE');
      assert.match(h['x-cos-restore'] ?? '',
        /^ongoing-request="false", expiry-date="\w{3}, \d\d \w{3} \d{4} [\d:]{8} GMT"$/);
      assert.equal(h['x-cos-meta-origin'], 'conformance');
    }],
    ['ranged GET returns the bytes of the file', async () => {
      const r = await get(good, plain, 'bytes=100-1099');
      accepted(r, 206);
      assert.equal(r.data.headers['content-range'], `bytes 100-1099/${plain.data.length}`);
      assert.ok(Buffer.from(r.data.Body).equals(plain.data.subarray(100, 1100)), 'the body differs from the file');
    }],
    ['GET ?acl names the owner and the all-users group (URI only)', async () => {
      const r = await acl(good, plain);
      accepted(r, 200);
      const owner = r.data.Owner?.ID;
      assert.ok(owner, 'no owner');
      assert.equal(r.data.ACL, 'public-read');
      assert.deepEqual(r.data.Grants.map((g) => [g.Grantee.ID, g.Grantee.DisplayName, g.Grantee.URI, g.Permission]), [
        [owner, r.data.Owner.DisplayName, undefined, 'FULL_CONTROL'],
        [undefined, undefined, 'http://cam.qcloud.com/groups/global/AllUsers', 'READ'],
      ]);
    }],
    ['HEAD and GET of a key with + % ? # é and sub-delimiters', async () => {
      const h = await head(good, odd);
      accepted(h, 200);
      assert.equal(Number(h.data.headers['content-length']), odd.data.length);
      assert.equal(h.data.headers['x-cos-storage-class'], undefined);  // STANDARD is not announced
      const r = await get(good, odd);
      accepted(r, 200);
      assert.ok(Buffer.from(r.data.Body).equals(odd.data), 'the body differs from the file');
    }],
    ['HEAD with a wrong secret is refused', async () => refused(await head(bad, plain))],
    ['ranged GET with a wrong secret is refused',
      async () => refused(await get(bad, plain, 'bytes=0-9'), 'SignatureDoesNotMatch')],
    ['GET ?acl with a wrong secret is refused', async () => refused(await acl(bad, plain), 'SignatureDoesNotMatch')],
  ];
}
