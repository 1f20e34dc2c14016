// The OBS dialect against the vendor's own client, the "esdk-obs-nodejs"
// npm package, signing with the store's own scheme ("OBS AK:Signature").
// It addresses buckets by virtual host (bucket.obs.emu.test:PORT; an IP
// server or path style would make it fall back to the S3-compatible
// signature), so names under emu.test are resolved to 127.0.0.1 here.
import assert from 'node:assert/strict';
import dns from 'node:dns';
import { createRequire } from 'node:module';

const ObsClient = createRequire(import.meta.url)('esdk-obs-nodejs');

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

async function readAll(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return Buffer.concat(chunks);
}

function accepted(r, status) {
  assert.equal(r.CommonMsg.Status, status, `answered ${r.CommonMsg.Status} ${r.CommonMsg.Code}: ${r.CommonMsg.Message}`);
}

// A refusal with status 403 and, when the answer has a body, the error code.
function refused(r, code) {
  assert.equal(r.CommonMsg.Status, 403, `answered ${r.CommonMsg.Status}`);
  if (code) assert.equal(r.CommonMsg.Code, code);
}

export function obsChecks({ port, bucket, objects, credentials }) {
  const client = (secret, signature = 'obs') => new ObsClient({
    access_key_id: credentials.accessKeyId,
    secret_access_key: secret,
    server: `http://obs.emu.test:${port}`,
    signature,
    is_signature_negotiation: false,
  });
  const good = client(credentials.secretAccessKey);
  const bad = client('wrong-secret');
  const s3Compatible = client(credentials.secretAccessKey, 'v2');
  // The client finishes its set-up one tick after construction.
  const ready = new Promise((resolve) => setTimeout(resolve, 0));
  const { plain, odd } = objects;
  const head = async (c, o) => { await ready; return c.getObjectMetadata({ Bucket: bucket, Key: o.key }); };
  const get = async (c, o, range) => {
    await ready;
    const r = await c.getObject({ Bucket: bucket, Key: o.key, Range: range, SaveAsStream: true });
    const content = r.InterfaceResult?.Content;
    return { ...r, body: content ? await readAll(content) : undefined };
  };

  return [
    ['HEAD of a key with blanks and a slash', async () => {
      const r = await head(good, plain);
      accepted(r, 200);
      const m = r.InterfaceResult;
      assert.equal(Number(m.ContentLength), plain.data.length);
      assert.equal(m.ETag, `"${plain.md5}"`);
      assert.equal(m.ContentType, 'text/plain');
      assert.equal(m.StorageClass, 'COLD');
      assert.equal(m.Restore, 'ongoing-request="false", expiry-date="Wed, 7 Nov 2029 00:00:00 GMT"');
      assert.equal(m.Metadata.origin, 'conformance');
      assert.match(m.LastModified, /^\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT$/);
    }],
    ['ranged GET returns the bytes of the file', async () => {
      const r = await get(good, plain, 'bytes=100-1099');
      accepted(r, 206);
      assert.equal(Number(r.InterfaceResult.ContentLength), 1000);
      assert.ok(r.body.equals(plain.data.subarray(100, 1100)), 'the body differs from the file');
    }],
    ['HEAD and GET of a key with + % ? # é and sub-delimiters', async () => {
      const h = await head(good, odd);
      accepted(h, 200);
      assert.equal(Number(h.InterfaceResult.ContentLength), odd.data.length);
      assert.equal(h.InterfaceResult.StorageClass, undefined);  // STANDARD is not announced
      const r = await get(good, odd, `bytes=0-${odd.data.length - 1}`);
      accepted(r, 206);
      assert.ok(r.body.equals(odd.data), 'the body differs from the file');
    }],
    ['HEAD with a wrong secret is refused', async () => refused(await head(bad, plain))],
    ['ranged GET with a wrong secret is refused',
      async () => refused(await get(bad, plain, 'bytes=0-9'), 'SignatureDoesNotMatch')],
    ['the S3-compatible signature is refused',
      async () => refused(await get(s3Compatible, plain, 'bytes=0-9'), 'UnsupportedSignatureScheme')],
  ];
}
