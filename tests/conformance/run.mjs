// Conformance of source_emulator's bucket dialects with the stores' own
// clients: the vendors' npm SDKs sign HEAD, ranged GET and GET ?acl of
// objects served by a real emulator process, which must accept them, and
// must refuse the same requests signed with a wrong secret.
//
// usage: node run.mjs /path/to/source_emulator
// (CONFORMANCE_ACCESS_LOG=1 shows the emulator's access log on stderr.)
// Exits non-zero, naming each failed check, when anything does not hold.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

function die(message) {
  console.error(`conformance: ${message}`);
  process.exit(1);
}

const emulator = process.argv[2];
if (!emulator) die('usage: node run.mjs /path/to/source_emulator');
if (!fs.existsSync(emulator)) die(`no source_emulator at ${emulator}`);
for (const pkg of ['@aws-sdk/client-s3', 'ks3', 'esdk-obs-nodejs', '@volcengine/tos-sdk',
                   'ali-oss', 'cos-nodejs-sdk-v5', 'qiniu']) {
  if (!fs.existsSync(path.join(here, 'node_modules', pkg))) {
    die(`the npm package ${pkg} is not installed: run "npm ci" in ${here} (scripts/test.sh does)`);
  }
}

const { s3Checks } = await import('./s3_checks.mjs');
const { ks3Checks } = await import('./ks3_checks.mjs');
const { obsChecks } = await import('./obs_checks.mjs');
const { tosChecks } = await import('./tos_checks.mjs');
const { ossChecks } = await import('./oss_checks.mjs');
const { cosChecks } = await import('./cos_checks.mjs');
const { kodoChecks } = await import('./kodo_checks.mjs');

// The objects: one with blanks and a '/' in its key, one whose key holds
// characters that need escaping in a path. (Not "'": the ks3 SDK signs it
// raw while Node's http module sends it as %27, so its own requests for
// such a key do not match what it signed.)
function pseudoRandomBytes(n, seed) {
  const out = Buffer.alloc(n);
  let x = seed >>> 0;
  for (let i = 0; i < n; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-conformance-'));
const objects = {
  plain: { key: 'dir with blanks/a b.bin', data: pseudoRandomBytes(4096, 7) },
  odd: { key: 'odd/+%?#é!()*~ x.bin', data: pseudoRandomBytes(300, 11) },
};
for (const o of Object.values(objects)) o.md5 = createHash('md5').update(o.data).digest('hex');

const stores = {
  s3: {
    bucket: 'bkt-s3',
    meta: { storageClass: 'GLACIER', restore: 'done', acl: 'public-read', contentType: 'text/plain',
            userMeta: { origin: 'conformance' } },
    checks: s3Checks,
  },
  ks3: {
    bucket: 'bkt-ks3',
    meta: { storageClass: 'ARCHIVE', restore: 'ongoing', acl: 'public-read', contentType: 'text/plain',
            userMeta: { origin: 'conformance' } },
    checks: ks3Checks,
  },
  obs: {
    bucket: 'bkt-obs',
    meta: { storageClass: 'COLD', restore: 'ongoing-request="false", expiry-date="Wed, 7 Nov 2029 00:00:00 GMT"',
            contentType: 'text/plain', userMeta: { origin: 'conformance' } },
    checks: obsChecks,
  },
  tos: {
    bucket: 'bkt-tos',
    meta: { storageClass: 'IA', acl: 'public-read', contentType: 'text/plain', userMeta: { origin: 'conformance' } },
    checks: tosChecks,
  },
  oss: {
    bucket: 'bkt-oss',
    meta: { storageClass: 'Archive', restore: 'done', acl: 'public-read', contentType: 'text/plain',
            userMeta: { origin: 'conformance' } },
    checks: ossChecks,
  },
  cos: {
    bucket: 'bkt-1250000000',  // COS buckets are name-APPID
    meta: { storageClass: 'DEEP_ARCHIVE', restore: 'done', acl: 'public-read', contentType: 'text/plain',
            userMeta: { origin: 'conformance' } },
    checks: cosChecks,
  },
  kodo: {
    bucket: 'bkt-kodo',  // its download domain: bkt-kodo.localhost:PORT
    meta: { storageClass: '2', contentType: 'text/plain', userMeta: { origin: 'conformance' } },  // type 2
    checks: kodoChecks,
  },
};
const metaFile = path.join(root, 'meta.json');
const meta = {};
const objectRoot = path.join(root, 'objects');
for (const store of Object.values(stores)) {
  for (const o of Object.values(objects)) {
    const file = path.join(objectRoot, store.bucket, o.key);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, o.data);
  }
  meta[`${store.bucket}/${objects.plain.key}`] = store.meta;
}
fs.writeFileSync(metaFile, JSON.stringify(meta, null, 2));

const credentials = { accessKeyId: 'AKCONFORMANCE', secretAccessKey: 'secret/with+signs=' };

// Starts the emulator; resolves with { port, stop } once it prints
// "LISTENING 127.0.0.1:PORT".
function startEmulator(dialect) {
  const child = spawn(emulator, [
    `--root=${objectRoot}`, '--port=0', `--dialect=${dialect}`, `--meta=${metaFile}`,
    `--credentials=${credentials.accessKeyId}:${credentials.secretAccessKey}`,
    ...(process.env.CONFORMANCE_ACCESS_LOG ? ['--access-log=-'] : []),
  ], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the ${dialect} emulator did not report its address within 10 s`));
    }, 10000);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the ${dialect} emulator exited (${code})`)); });
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      const m = /^LISTENING 127\.0\.0\.1:(\d+)$/.exec(line);
      if (!m) {
        child.kill('SIGKILL');
        reject(new Error(`unexpected first line from the emulator: ${line}`));
        return;
      }
      child.removeAllListeners('exit');
      const exited = new Promise((done) => child.on('exit', done));
      resolve({
        port: Number(m[1]),
        stop: () => { child.kill('SIGTERM'); return exited; },
      });
    });
  });
}

let passed = 0;
let failed = 0;
for (const [dialect, store] of Object.entries(stores)) {
  let emu;
  try {
    emu = await startEmulator(dialect);
  } catch (e) {
    console.log(`FAIL ${dialect}: ${e.message}`);
    failed++;
    continue;
  }
  const checks = store.checks({ port: emu.port, bucket: store.bucket, objects, credentials });
  for (const [name, check] of checks) {
    try {
      await check();
      console.log(`ok   ${dialect}: ${name}`);
      passed++;
    } catch (e) {
      console.log(`FAIL ${dialect}: ${name}: ${e.message}`);
      failed++;
    }
  }
  await emu.stop();
}
fs.rmSync(root, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
