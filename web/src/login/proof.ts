import type { LoginDecision } from '../api/types';

export const WORKER_URL = '/login-proof-worker.js';
/** Nonces a 16-bit proof needs on average; only used to pace the progress bar. */
const EXPECTED_CHECKS = 65_536;

interface WorkerMessage {
  type: 'progress' | 'result' | 'error';
  checks?: number;
  nonce?: string;
  error?: string;
}

/**
 * Runs the security check in a Web Worker so the page stays responsive, and
 * resolves with the nonce. `onProgress` receives a fraction between 0 and 1.
 */
export function runProof(challenge: LoginDecision, onProgress: (fraction: number) => void): Promise<string> {
  return new Promise((resolve, reject) => {
    const worker = new Worker(WORKER_URL);
    const finish = () => worker.terminate();
    worker.onmessage = (event: MessageEvent<WorkerMessage>) => {
      const message = event.data;
      if (message.type === 'progress') {
        onProgress(1 - Math.exp(-(message.checks ?? 0) / EXPECTED_CHECKS));
      } else if (message.type === 'result' && message.nonce !== undefined) {
        finish();
        onProgress(1);
        resolve(message.nonce);
      } else {
        finish();
        reject(new Error(message.error || 'Security check could not be completed.'));
      }
    };
    worker.onerror = () => {
      finish();
      reject(new Error('Security check could not be completed.'));
    };
    worker.postMessage({ token: challenge.token, bits: challenge.bits, expires_at: challenge.expires_at });
  });
}
