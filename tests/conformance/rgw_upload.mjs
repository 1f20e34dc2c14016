// Puts objects into an S3-protocol store with the vendor's own client,
// @aws-sdk/client-s3, for the gateway end-to-end test:
//
//   node rgw_upload.mjs PLAN.json
//
// PLAN: {"endpoint": "http://127.0.0.1:PORT", "accessKey": ..., "secretKey": ...,
//        "bucket": ..., "createBucket": true,
//        "objects": [{"key": ..., "file": PATH, "storageClass"?: ..., "acl"?: ...,
//                     "partSize"?: BYTES}]}
// An object with partSize is uploaded in parts of that size (the last one
// shorter). Prints {"<key>": {"etag": ..., "storageClass": ..., "size": N}}
// as the store's HEAD answers it afterwards.
import { readFileSync } from 'node:fs';
import {
  CompleteMultipartUploadCommand,
  CreateBucketCommand,
  CreateMultipartUploadCommand,
  HeadObjectCommand,
  PutObjectCommand,
  S3Client,
  UploadPartCommand,
} from '@aws-sdk/client-s3';

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));
// The gateway refuses the client's default aws-chunked bodies with a CRC32
// trailer (411): checksums only where an operation requires them.
const s3 = new S3Client({
  endpoint: plan.endpoint,
  forcePathStyle: true,
  region: 'us-east-1',
  credentials: { accessKeyId: plan.accessKey, secretAccessKey: plan.secretKey },
  maxAttempts: 1,
  requestChecksumCalculation: 'WHEN_REQUIRED',
  responseChecksumValidation: 'WHEN_REQUIRED',
});
const Bucket = plan.bucket;

if (plan.createBucket) {
  try {
    await s3.send(new CreateBucketCommand({ Bucket }));
  } catch (e) {
    // Made by an earlier run against the same store.
    if (e.name !== 'BucketAlreadyOwnedByYou' && e.name !== 'BucketAlreadyExists') throw e;
  }
}

const out = {};
for (const o of plan.objects) {
  const body = readFileSync(o.file);
  const extra = {};
  if (o.storageClass) extra.StorageClass = o.storageClass;
  if (o.acl) extra.ACL = o.acl;
  if (o.partSize) {
    const { UploadId } = await s3.send(
      new CreateMultipartUploadCommand({ Bucket, Key: o.key, ...extra }));
    const Parts = [];
    for (let at = 0, n = 1; at < body.length; at += o.partSize, ++n) {
      const part = await s3.send(new UploadPartCommand({
        Bucket, Key: o.key, UploadId, PartNumber: n, Body: body.subarray(at, at + o.partSize),
      }));
      Parts.push({ ETag: part.ETag, PartNumber: n });
    }
    await s3.send(new CompleteMultipartUploadCommand({
      Bucket, Key: o.key, UploadId, MultipartUpload: { Parts },
    }));
  } else {
    await s3.send(new PutObjectCommand({ Bucket, Key: o.key, Body: body, ...extra }));
  }
  // The completion's answer carries no ETag at this gateway: ask HEAD.
  const head = await s3.send(new HeadObjectCommand({ Bucket, Key: o.key }));
  out[o.key] = { etag: head.ETag, storageClass: head.StorageClass ?? '', size: head.ContentLength };
}
process.stdout.write(JSON.stringify(out));
