// Scripts the recording fakes of the host-path sandbox the browser tests run
// in (tests/sandbox/README.md): answers per program, tried in order, the
// first whose `args` are a prefix of the call's arguments answering.
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export interface FakeAnswer {
  args?: string[];
  stdout?: string;
  stderr?: string;
  exit?: number;
  times?: number;
  effects?: ({ run: string[] } | { write: string; data: string; mode: number } | { listen: string })[];
}

export type Script = Record<string, FakeAnswer[]>;

function stateDir(): string {
  const dir = process.env.YOL_SANDBOX_DIR;
  if (!dir) throw new Error('not inside the host-path sandbox (YOL_SANDBOX_DIR is unset)');
  return dir;
}

/** Whether the tests run inside the sandbox, so that a daemon may act as on a host of its own. */
export const inSandbox = Boolean(process.env.YOL_SANDBOX_DIR);

/** Replaces every answer with `script`, atomically as the fakes expect. */
export function setAnswers(script: Script): void {
  const file = join(stateDir(), 'script.json');
  const answers: Record<string, object[]> = {};
  for (const [program, list] of Object.entries(script)) {
    answers[program] = list.map((a) => ({
      ...(a.args && { args: a.args }),
      stdout: a.stdout ?? '',
      stderr: a.stderr ?? '',
      exit: a.exit ?? 0,
      ...(a.times !== undefined && { times: a.times }),
      ...(a.effects && { effects: a.effects }),
    }));
  }
  writeFileSync(`${file}.new`, JSON.stringify({ env: [], answers }));
  renameSync(`${file}.new`, file);
}

/** The argument lists of the calls of `program` so far. */
export function calls(program: string): string[][] {
  const file = join(stateDir(), 'calls.jsonl');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l) as { program: string; argv: string[] })
    .filter((c) => c.program === program)
    .map((c) => c.argv.slice(1));
}
