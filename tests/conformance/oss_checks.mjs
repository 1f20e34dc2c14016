// The OSS dialect against the vendor's own client, the "ali-oss" npm
// package, in both signature versions: version 1 ("OSS AK:Signature") and
// version 4 (authorizationV4: true). With an IP endpoint and no sldEnable
// the client sends the path /key and a Host of <bucket>.<the region's
// default host> (without the port), which names the bucket.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import dc from 'node:diagnostics_channel';
import { createRequire } from 'node:module';

const OSS = createRequire(import.meta.url)('ali-oss');

// The authorization scheme of the last request sent (never its value).
let lastScheme;
dc.subscribe('http.client.request.start', ({ request }) => {
  lastScheme = /^(OSS4-HMAC-SHA256|OSS) /.exec(String(request.getHeader('authorization')))?.[1];
});

function client(port, bucket, credentials, secret, v4, region = 'oss-cn-hangzhou') {
  return new OSS({
    region,
    endpoint: `http://127.0.0.1:${port}`,
    accessKeyId: credentials.accessKeyId,
    accessKeySecret: secret,
    bucket,
    authorizationV4: v4,
    timeout: 10000,
    retryMax: 0,
  });
}

// Runs call() and requires a refusal with status 403 and, when the answer
// has a body, the error code.
async function refused(call, code) {
  let answer;
  try {
    answer = await call();
  } catch (e) {
    assert.equal(e.status, 403, `refused with ${e.status} (${e.code})`);
    if (code) assert.equal(e.code, code);
    return;
  }
  assert.fail(`accepted (${answer.res?.status})`);
}

export function ossChecks({ port, bucket, objects, credentials }) {
  const { plain, odd } = objects;
  const base64Md5 = (data) => createHash('md5').update(data).digest('base64');
  const checks = [];
  for (const [version, v4, scheme] of [['v1', false, 'OSS'], ['v4', true, 'OSS4-HMAC-SHA256']]) {
    const good = client(port, bucket, credentials, credentials.secretAccessKey, v4);
    const bad = client(port, bucket, credentials, 'wrong-secret', v4);
    const signed = async (call) => {
      lastScheme = undefined;
      const r = await call();
      assert.equal(lastScheme, scheme, 'the client did not sign in the expected version');
      return r;
    };
    checks.push(
      [`${version}: HEAD of a key with blanks and a slash`, async () => {
        const r = await signed(() => good.head(plain.key));
        assert.equal(r.status, 200);
        const h = r.res.headers;
        assert.equal(Number(h['content-length']), plain.data.length);
        assert.equal(h.etag, `"${plain.md5.toUpperCase()}"`);
        assert.equal(h['content-md5'], base64Md5(plain.data));
        assert.equal(h['content-type'], 'text/plain');
        assert.equal(h['x-oss-storage-class'], 'Archive');
        assert.match(h['x-oss-restore'] ?? '',
          /^ongoing-request="false", expiry-date="\w{3}, \d\d \w{3} \d{4} [\d:]{8} GMT"$/);
        assert.equal(h['x-oss-meta-origin'], 'conformance');
        assert.deepEqual(r.meta, { origin: 'conformance' });
      }],
      [`${version}: ranged GET returns the bytes of the file`, async () => {
        const r = await signed(() => good.get(plain.key, null, { headers: { Range: 'bytes=100-1099' } }));
        assert.equal(r.res.status, 206);
        assert.equal(r.res.headers['content-range'], `bytes 100-1099/${plain.data.length}`);
        assert.equal(r.res.headers['content-md5'], undefined);  // not for a part of the object
        assert.ok(Buffer.from(r.content).equals(plain.data.subarray(100, 1100)), 'the body differs from the file');
      }],
      [`${version}: GET ?acl gives the canned ACL and the owner`, async () => {
        const r = await signed(() => good.getACL(plain.key));
        assert.equal(r.acl, 'public-read');
        assert.ok(r.owner?.id, 'no owner');
      }],
      [`${version}: HEAD and GET of a key with + % ? # é and sub-delimiters`, async () => {
        const h = await signed(() => good.head(odd.key));
        assert.equal(Number(h.res.headers['content-length']), odd.data.length);
        assert.equal(h.res.headers['x-oss-storage-class'], 'Standard');  // always announced
        const r = await signed(() => good.get(odd.key));
        assert.equal(r.res.status, 200);
        assert.ok(Buffer.from(r.content).equals(odd.data), 'the body differs from the file');
        assert.equal(r.res.headers['content-md5'], base64Md5(odd.data));
        assert.equal((await signed(() => good.getACL(odd.key))).acl, 'private');
      }],
      [`${version}: HEAD with a wrong secret is refused`, () => refused(() => signed(() => bad.head(plain.key)))],
      [`${version}: ranged GET with a wrong secret is refused`,
        () => refused(() => bad.get(plain.key, null, { headers: { Range: 'bytes=0-9' } }), 'SignatureDoesNotMatch')],
      [`${version}: GET ?acl with a wrong secret is refused`,
        () => refused(() => bad.getACL(plain.key), 'SignatureDoesNotMatch')],
    );
  }
  // Version 4 binds the region of the signing scope; version 1 names none.
  checks.push(['v4: a request signed for another region is refused', async () => {
    await refused(() => client(port, bucket, credentials, credentials.secretAccessKey, true, 'oss-cn-beijing')
      .getACL(plain.key), 'AccessDenied');
    const v1 = client(port, bucket, credentials, credentials.secretAccessKey, false, 'oss-cn-beijing');
    assert.equal((await v1.getACL(plain.key)).acl, 'public-read');
  }]);
  return checks;
}
