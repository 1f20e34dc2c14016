// The S3 dialect against the vendor's own client, @aws-sdk/client-s3 (v3),
// pointed at the emulator by path-style addressing.
import assert from 'node:assert/strict';
import {
  GetObjectAclCommand,
  GetObjectCommand,
  HeadObjectCommand,
  S3Client,
} from '@aws-sdk/client-s3';

function client(port, credentials) {
  return new S3Client({
    endpoint: `http://127.0.0.1:${port}`,
    forcePathStyle: true,
    region: 'us-east-1',
    credentials,
    maxAttempts: 1,
    requestChecksumCalculation: 'WHEN_REQUIRED',
    responseChecksumValidation: 'WHEN_REQUIRED',
  });
}

// Runs send() and requires a refusal with status 403 and, when the answer
// has a body, the error code.
async function refused(send, code) {
  let answer;
  try {
    answer = await send();
  } catch (e) {
    assert.equal(e.$metadata?.httpStatusCode, 403, `refused with ${e.$metadata?.httpStatusCode} (${e.name})`);
    if (code) assert.equal(e.name, code);
    return;
  }
  assert.fail(`accepted (${answer.$metadata.httpStatusCode})`);
}

export function s3Checks({ port, bucket, objects, credentials }) {
  const good = client(port, credentials);
  const bad = client(port, { ...credentials, secretAccessKey: 'wrong-secret' });
  const { plain, odd } = objects;
  const head = (c, o) => c.send(new HeadObjectCommand({ Bucket: bucket, Key: o.key }));
  const get = (c, o, range) => c.send(new GetObjectCommand({ Bucket: bucket, Key: o.key, Range: range }));
  const acl = (c, o) => c.send(new GetObjectAclCommand({ Bucket: bucket, Key: o.key }));

  return [
    ['HEAD of a key with blanks and a slash', async () => {
      const r = await head(good, plain);
      assert.equal(r.ContentLength, plain.data.length);
      assert.equal(r.ETag, `"${plain.md5}"`);
      assert.equal(r.ContentType, 'text/plain');
      assert.equal(r.StorageClass, 'GLACIER');
      assert.match(r.Restore ?? '', /^ongoing-request="false", expiry-date="\w{3}, \d\d \w{3} \d{4} [\d:]{8} GMT"$/);
      assert.deepEqual(r.Metadata, { origin: 'conformance' });
      assert.ok(r.LastModified instanceof Date && !Number.isNaN(r.LastModified.getTime()));
    }],
    ['ranged GET returns the bytes of the file', async () => {
      const r = await get(good, plain, 'bytes=100-1099');
      assert.equal(r.$metadata.httpStatusCode, 206);
      assert.equal(r.ContentRange, `bytes 100-1099/${plain.data.length}`);
      const body = Buffer.from(await r.Body.transformToByteArray());
      assert.ok(body.equals(plain.data.subarray(100, 1100)), 'the body differs from the file');
    }],
    ['GET ?acl names the owner and the all-users group', async () => {
      const r = await acl(good, plain);
      assert.ok(r.Owner?.ID, 'no owner');
      const grants = r.Grants.map((g) => [g.Grantee.Type, g.Grantee.ID ?? g.Grantee.URI, g.Permission]);
      assert.deepEqual(grants, [
        ['CanonicalUser', r.Owner.ID, 'FULL_CONTROL'],
        ['Group', 'http://acs.amazonaws.com/groups/global/AllUsers', 'READ'],
      ]);
    }],
    ['HEAD and GET of a key with + % ? # é and sub-delimiters', async () => {
      const h = await head(good, odd);
      assert.equal(h.ContentLength, odd.data.length);
      assert.equal(h.StorageClass, undefined);  // STANDARD is not announced
      const r = await get(good, odd);
      const body = Buffer.from(await r.Body.transformToByteArray());
      assert.ok(body.equals(odd.data), 'the body differs from the file');
    }],
    ['HEAD with a wrong secret is refused', () => refused(() => head(bad, plain))],
    ['ranged GET with a wrong secret is refused',
      () => refused(() => get(bad, plain, 'bytes=0-9'), 'SignatureDoesNotMatch')],
    ['GET ?acl with a wrong secret is refused', () => refused(() => acl(bad, plain), 'SignatureDoesNotMatch')],
  ];
}
