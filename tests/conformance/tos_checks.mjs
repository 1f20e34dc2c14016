// The TOS dialect against the vendor's own client, "@volcengine/tos-sdk".
// With an IP endpoint it addresses buckets by path (/bucket/key) and sends
// the '/' of a key as %2F while signing it as '/'.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const { TosClient } = createRequire(import.meta.url)('@volcengine/tos-sdk');

// The SDK's promise as { res, err }: its answer or its error.
function call(promise) {
  return promise.then((res) => ({ res }), (err) => ({ err }));
}

function accepted({ res, err }, status) {
  assert.ok(!err, `refused with ${err?.statusCode} ${err?.code}: ${err?.message}`);
  assert.equal(res.statusCode, status);
}

// A refusal with status 403 and, when the answer has a body, the error code.
function refused({ res, err }, code) {
  assert.ok(err, `accepted (${res?.statusCode})`);
  assert.equal(err.statusCode, 403, `refused with ${err.statusCode}: ${err.message}`);
  if (code) assert.equal(err.code, code);
}

export function tosChecks({ port, bucket, objects, credentials }) {
  const client = (secret) => new TosClient({
    accessKeyId: credentials.accessKeyId,
    accessKeySecret: secret,
    region: 'cn-beijing',
    endpoint: `127.0.0.1:${port}`,
    secure: false,
  });
  const good = client(credentials.secretAccessKey);
  const bad = client('wrong-secret');
  const { plain, odd } = objects;
  const head = (c, o) => call(c.headObject({ bucket, key: o.key }));
  const get = (c, o, range) => call(c.getObjectV2({ bucket, key: o.key, range, dataType: 'buffer' }));
  const acl = (c, o) => call(c.getObjectAcl({ bucket, key: o.key }));

  return [
    ['HEAD of a key with blanks and a slash', async () => {
      const r = await head(good, plain);
      accepted(r, 200);
      const h = r.res.headers;
      assert.equal(Number(h['content-length']), plain.data.length);
      assert.equal(h.etag, `"${plain.md5}"`);
      assert.equal(h['content-type'], 'text/plain');
      assert.equal(h['x-tos-storage-class'], 'IA');
      assert.equal(h['x-tos-meta-origin'], 'conformance');
    }],
    ['ranged GET returns the bytes of the file', async () => {
      const r = await get(good, plain, 'bytes=100-1099');
      accepted(r, 206);
      assert.equal(r.res.headers['content-range'], `bytes 100-1099/${plain.data.length}`);
      assert.ok(Buffer.from(r.res.data.content).equals(plain.data.subarray(100, 1100)),
        'the body differs from the file');
    }],
    ['GET ?acl names the owner and the all-users group', async () => {
      const r = await acl(good, plain);
      accepted(r, 200);
      const owner = r.res.data.Owner?.ID;
      assert.ok(owner, 'no owner');
      assert.deepEqual(r.res.data.Grants.map((g) => [g.Grantee.Type, g.Grantee.ID ?? g.Grantee.Canned, g.Permission]), [
        ['CanonicalUser', owner, 'FULL_CONTROL'],
        ['Group', 'AllUsers', 'READ'],
      ]);
    }],
    ['HEAD and GET of a key with + % ? # é and sub-delimiters', async () => {
      const h = await head(good, odd);
      accepted(h, 200);
      assert.equal(Number(h.res.headers['content-length']), odd.data.length);
      assert.equal(h.res.headers['x-tos-storage-class'], 'STANDARD');  // always announced
      const r = await get(good, odd, `bytes=0-${odd.data.length - 1}`);
      accepted(r, 206);
      assert.ok(Buffer.from(r.res.data.content).equals(odd.data), 'the body differs from the file');
    }],
    ['HEAD with a wrong secret is refused', async () => refused(await head(bad, plain))],
    ['ranged GET with a wrong secret is refused', async () => refused(await get(bad, plain, 'bytes=0-9'))],
    ['GET ?acl with a wrong secret is refused',
      async () => refused(await acl(bad, plain), 'SignatureDoesNotMatch')],
  ];
}
