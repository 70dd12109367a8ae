// Cross-checks the mlkem package against @noble/post-quantum's ML-KEM-768
// and @noble/curves' X25519, code we did not write, driven through
// mlkem_tool (one command per line, hex in and out). For many random seeds,
// both ways:
//
//   * keys made from the same 64-byte seed d || z have the same encapsulation key;
//   * their encapsulation opens with our decapsulation, ours with theirs;
//   * a tampered ciphertext gives the same implicit-rejection secret on both sides;
//   * an encapsulation key with a coefficient >= q, or of the wrong size, is
//     refused by ours (the size also by theirs);
//   * X-Wing, assembled here from their ML-KEM-768 and X25519 and node's
//     SHAKE256 and SHA3-256 as the X-Wing KEM draft defines it, agrees with
//     ours on keys, encapsulation and decapsulation, and both refuse a
//     small-order X25519 point.
//
// Usage: node mlkem_cross_check.mjs <path to mlkem_tool> [rounds]
import { createHash, randomBytes } from 'node:crypto';
import { LineTool, check, concat, equal, fail, hex, unhex } from './tool.mjs';

const { ml_kem768 } = await import('@noble/post-quantum/ml-kem').catch((e) =>
  fail(`the oracle needs @noble/post-quantum (tools/oracle/run installs it): ${e.message}`),
);
const { x25519 } = await import('@noble/curves/ed25519');

const ROUNDS_DEFAULT = 200;
const Q = 3329;
const XWING_LABEL = Buffer.from('5c2e2f2f5e5c', 'hex'); // "\.//^\"

// A reproducible stream of test bytes from one printed seed.
class Rng {
  constructor(seed) {
    this.seed = seed;
    this.n = 0;
  }
  bytes(len) {
    const h = createHash('shake256', { outputLength: len });
    h.update(this.seed).update(String(this.n++));
    return new Uint8Array(h.digest());
  }
  below(limit) {
    return Buffer.from(this.bytes(4)).readUInt32BE() % limit;
  }
}

const sha3 = (...parts) => {
  const h = createHash('sha3-256');
  for (const p of parts) h.update(p);
  return new Uint8Array(h.digest());
};
const shake256 = (data, len) =>
  new Uint8Array(createHash('shake256', { outputLength: len }).update(data).digest());

function setCoefficient(ek, index, value) {
  const out = Uint8Array.from(ek);
  const i = 3 * (index >> 1);
  if (index % 2 === 0) {
    out[i] = value & 0xff;
    out[i + 1] = (out[i + 1] & 0xf0) | (value >> 8);
  } else {
    out[i + 1] = (out[i + 1] & 0x0f) | ((value & 0x0f) << 4);
    out[i + 2] = value >> 4;
  }
  return out;
}

// The encapsulation-key check of FIPS 203 (every 12-bit coefficient below
// q), which the library leaves to its caller; written here from the
// standard, so that this test states it independently of our code.
function modulusOk(ek) {
  if (ek.length !== 1184) return false;
  for (let i = 0; i < 384 * 3; i += 3) {
    const a = ek[i] | ((ek[i + 1] & 0x0f) << 8);
    const b = (ek[i + 1] >> 4) | (ek[i + 2] << 4);
    if (a >= Q || b >= Q) return false;
  }
  return true;
}

class Tool extends LineTool {
  async call(...args) {
    const line = args.map((a) => (typeof a === 'string' ? a : hex(a))).join(' ');
    const reply = await this.ask(line);
    if (reply === null) fail(`mlkem_tool exited while answering '${args[0]}'`);
    const words = reply.trim().split(/\s+/);
    if (words[0] === 'ok') return words.slice(1).map(unhex);
    return reply.trim(); // "error <text>"
  }
  async ok(...args) {
    const got = await this.call(...args);
    if (typeof got === 'string') fail(`${args[0]}: unexpected ${got}`);
    return got;
  }
}

class XWing {
  constructor(seed) {
    const expanded = shake256(seed, 96);
    this.mlkem = ml_kem768.keygen(expanded.subarray(0, 64));
    this.x = expanded.subarray(64);
    this.pkX = x25519.getPublicKey(this.x);
    this.pk = concat(this.mlkem.publicKey, this.pkX);
  }
  static combine(ssM, ssX, ctX, pkX) {
    return sha3(ssM, ssX, ctX, pkX, XWING_LABEL);
  }
  static encapsulate(pk) {
    const pkM = pk.subarray(0, 1184);
    const pkX = pk.subarray(1184);
    const eph = randomBytes(32);
    const ctX = x25519.getPublicKey(eph);
    const ssX = x25519.getSharedSecret(eph, pkX);
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(pkM);
    return { ss: XWing.combine(sharedSecret, ssX, ctX, pkX), ct: concat(cipherText, ctX) };
  }
  decapsulate(ct) {
    const ctM = ct.subarray(0, 1088);
    const ctX = ct.subarray(1088);
    const ssM = ml_kem768.decapsulate(ctM, this.mlkem.secretKey);
    const ssX = x25519.getSharedSecret(this.x, ctX);
    return XWing.combine(ssM, ssX, ctX, this.pkX);
  }
}

const throws = (f) => {
  try {
    f();
  } catch {
    return true;
  }
  return false;
};

async function checkMlkem(tool, rng, rounds) {
  let last;
  for (let r = 0; r < rounds; r++) {
    const seed = rng.bytes(64);
    const theirs = ml_kem768.keygen(seed);
    const [ek, dk] = await tool.ok('keygen', seed);
    if (!equal(ek, theirs.publicKey)) fail(`round ${r}: encapsulation keys differ for seed ${hex(seed)}`);

    const { cipherText: ct, sharedSecret: ss } = ml_kem768.encapsulate(theirs.publicKey);
    const [ours] = await tool.ok('decaps', dk, ct);
    if (!equal(ours, ss)) fail(`round ${r}: our decapsulation of their ciphertext differs (seed ${hex(seed)})`);

    const [ct2, ss2] = await tool.ok('encaps', ek);
    if (!equal(ml_kem768.decapsulate(ct2, theirs.secretKey), ss2)) {
      fail(`round ${r}: their decapsulation of our ciphertext differs (seed ${hex(seed)})`);
    }

    const tampered = Uint8Array.from(ct2);
    const pos = rng.below(tampered.length);
    tampered[pos] ^= 1 << rng.below(8);
    const [rejected] = await tool.ok('decaps', dk, tampered);
    if (!equal(rejected, ml_kem768.decapsulate(tampered, theirs.secretKey)) || equal(rejected, ss2)) {
      fail(`round ${r}: implicit rejection differs for byte ${pos} (seed ${hex(seed)})`);
    }

    if (r % 10 === 0) {
      const index = rng.below(768);
      const value = Q + rng.below(4096 - Q);
      const bad = setCoefficient(ek, index, value);
      check(!modulusOk(bad), `round ${r}: coefficient ${value} passes the modulus check`);
      for (const command of ['check-ek', 'encaps']) {
        const got = await tool.call(command, bad);
        if (typeof got !== 'string' || !got.includes('invalid encapsulation key')) {
          fail(`round ${r}: ${command} accepted coefficient ${value} at ${index}: ${got}`);
        }
      }
      // The largest valid value is accepted by both.
      const edge = setCoefficient(ek, index, Q - 1);
      if (!modulusOk(edge) || throws(() => ml_kem768.encapsulate(edge)) ||
          typeof (await tool.call('check-ek', edge)) === 'string') {
        fail(`round ${r}: coefficient ${Q - 1} at ${index} refused`);
      }
    }
    last = { ek: theirs.publicKey, dk, sk: theirs.secretKey, ct };
  }

  const { ek, dk, sk, ct } = last;
  const cases = [
    ['short ek', ['encaps', ek.subarray(0, -1)], () => ml_kem768.encapsulate(ek.subarray(0, -1))],
    ['long ek', ['encaps', concat(ek, [0])], () => ml_kem768.encapsulate(concat(ek, [0]))],
    ['short ct', ['decaps', dk, ct.subarray(0, -1)], () => ml_kem768.decapsulate(ct.subarray(0, -1), sk)],
    ['long ct', ['decaps', dk, concat(ct, [0])], () => ml_kem768.decapsulate(concat(ct, [0]), sk)],
  ];
  for (const [name, args, oracle] of cases) {
    if (!throws(oracle)) fail(`${name}: the oracle accepted it`);
    if (typeof (await tool.call(...args)) !== 'string') fail(`${name}: accepted`);
  }
  console.log(`ML-KEM-768: ${rounds} seeds agree with the oracle both ways`);
}

async function checkXwing(tool, rng, rounds) {
  let pk;
  for (let r = 0; r < rounds; r++) {
    const seed = rng.bytes(32);
    const theirs = new XWing(seed);
    [pk] = await tool.ok('xwing-keygen', seed);
    if (!equal(pk, theirs.pk)) fail(`round ${r}: X-Wing public keys differ for seed ${hex(seed)}`);
    const { ss, ct } = XWing.encapsulate(pk);
    const [ours] = await tool.ok('xwing-decaps', seed, ct);
    if (!equal(ours, ss)) fail(`round ${r}: our X-Wing decapsulation differs (seed ${hex(seed)})`);
    const [ct2, ss2] = await tool.ok('xwing-encaps', pk);
    if (!equal(theirs.decapsulate(ct2), ss2)) fail(`round ${r}: their X-Wing decapsulation differs (seed ${hex(seed)})`);
  }
  const lowOrder = concat(pk.subarray(0, 1184), new Uint8Array(32));
  if (!throws(() => XWing.encapsulate(lowOrder))) fail('the oracle accepted a small-order X25519 point');
  const got = await tool.call('xwing-encaps', lowOrder);
  if (typeof got !== 'string' || !got.includes('X25519')) {
    fail(`X-Wing encapsulation to a small-order point: ${got}`);
  }
  console.log(`X-Wing: ${rounds} seeds agree with the oracle both ways`);
}

const [toolPath, roundsArg] = process.argv.slice(2);
if (!toolPath) fail('usage: mlkem_cross_check.mjs <mlkem_tool> [rounds]');
const rounds = roundsArg ? Number(roundsArg) : ROUNDS_DEFAULT;
const seed = randomBytes(8);
console.log(`random seed ${hex(seed)}`);
const rng = new Rng(seed);
const tool = new Tool(toolPath);
await checkMlkem(tool, rng, rounds);
await checkXwing(tool, rng, rounds);
await tool.close();
console.log('PASS');
