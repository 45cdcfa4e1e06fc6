// Proof of work for the login security check.
//
// Input message: { token, bits, expires_at } as the challenge endpoint hands
// them out. Finds the first nonce (0, 1, 2, ...) whose SHA-256 digest of
// token + ":" + nonce begins with two zero bytes and answers
//   { type: "result", nonce: "<decimal>", checks: <nonces tried> }
// after reporting { type: "progress", checks } every 256 nonces; failures are
// { type: "error", error: "<text>" }.
//
// The token is 64 ASCII characters, exactly one SHA-256 block, so its block is
// compressed once and only the second block (":" + nonce + padding) is hashed
// per nonce.
'use strict';

(function () {
  var PROGRESS_EVERY = 256;
  var MAX_CHECKS = 0x100000000; // 2^32 nonces
  var REQUIRED_BITS = 16;

  var EXPIRED = 'Security check expired. Please run it again.';
  var INVALID = 'Invalid security challenge';
  var EXHAUSTED = 'Security check could not be completed.';

  var K = new Int32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  ]);
  var IV = new Int32Array([
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
  ]);

  var w = new Int32Array(64);

  // Compresses one 64-byte block given as 16 big-endian words into `out`.
  function compress(state, block, out) {
    var i;
    for (i = 0; i < 16; i++) w[i] = block[i];
    for (i = 16; i < 64; i++) {
      var x = w[i - 15];
      var y = w[i - 2];
      var s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
      var s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
    }
    var a = state[0], b = state[1], c = state[2], d = state[3];
    var e = state[4], f = state[5], g = state[6], h = state[7];
    for (i = 0; i < 64; i++) {
      var S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
      var ch = (e & f) ^ (~e & g);
      var t1 = (h + S1 + ch + K[i] + w[i]) | 0;
      var S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
      var maj = (a & b) ^ (a & c) ^ (b & c);
      var t2 = (S0 + maj) | 0;
      h = g; g = f; f = e; e = (d + t1) | 0;
      d = c; c = b; b = a; a = (t1 + t2) | 0;
    }
    out[0] = (state[0] + a) | 0; out[1] = (state[1] + b) | 0;
    out[2] = (state[2] + c) | 0; out[3] = (state[3] + d) | 0;
    out[4] = (state[4] + e) | 0; out[5] = (state[5] + f) | 0;
    out[6] = (state[6] + g) | 0; out[7] = (state[7] + h) | 0;
  }

  function validChallenge(data) {
    return (
      data !== null &&
      typeof data === 'object' &&
      typeof data.token === 'string' &&
      /^[0-9a-f]{64}$/.test(data.token) &&
      data.bits === REQUIRED_BITS &&
      typeof data.expires_at === 'number' &&
      Number.isFinite(data.expires_at) &&
      data.expires_at > 0
    );
  }

  function expired(expiresAt) {
    return Date.now() / 1000 >= expiresAt;
  }

  function solve(data) {
    if (!validChallenge(data)) return { type: 'error', error: INVALID };
    if (expired(data.expires_at)) return { type: 'error', error: EXPIRED };

    var tokenBlock = new Int32Array(16);
    for (var i = 0; i < 16; i++) {
      var o = i * 4;
      tokenBlock[i] =
        (data.token.charCodeAt(o) << 24) | (data.token.charCodeAt(o + 1) << 16) |
        (data.token.charCodeAt(o + 2) << 8) | data.token.charCodeAt(o + 3);
    }
    var midstate = new Int32Array(8);
    compress(IV, tokenBlock, midstate);

    var tail = new Uint8Array(64);
    var block = new Int32Array(16);
    var digest = new Int32Array(8);
    for (var nonce = 0; nonce < MAX_CHECKS; nonce++) {
      var text = ':' + nonce;
      tail.fill(0);
      for (var j = 0; j < text.length; j++) tail[j] = text.charCodeAt(j);
      tail[text.length] = 0x80;
      var bitLength = (64 + text.length) * 8; // below 2^16, so two bytes hold it
      tail[62] = bitLength >>> 8;
      tail[63] = bitLength & 0xff;
      for (var k = 0; k < 16; k++) {
        var p = k * 4;
        block[k] = (tail[p] << 24) | (tail[p + 1] << 16) | (tail[p + 2] << 8) | tail[p + 3];
      }
      compress(midstate, block, digest);
      var checks = nonce + 1;
      if ((digest[0] >>> 16) === 0) return { type: 'result', nonce: String(nonce), checks: checks };
      if (checks % PROGRESS_EVERY === 0) {
        if (expired(data.expires_at)) return { type: 'error', error: EXPIRED };
        self.postMessage({ type: 'progress', checks: checks });
      }
    }
    return { type: 'error', error: EXHAUSTED };
  }

  self.onmessage = function (event) {
    self.postMessage(solve(event.data));
  };
})();
