// Drives one of our line-oriented tool programs (one request per line, one
// answer per line) from an oracle script.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export function fail(message) {
  console.error(`FAIL: ${message}`);
  process.exit(1);
}

export function check(cond, message) {
  if (!cond) fail(message);
}

export class LineTool {
  constructor(path) {
    this.name = path.split('/').pop();
    this.proc = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.proc.on('error', (e) => fail(`cannot start ${path}: ${e.message}`));
    this.waiting = [];
    this.lines = [];
    this.closed = false;
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      const w = this.waiting.shift();
      if (w) w(line);
      else this.lines.push(line);
    });
    this.proc.stdout.on('close', () => {
      this.closed = true;
      for (const w of this.waiting.splice(0)) w(null);
    });
  }

  // Sends one line and answers the reply line (null when the tool ended).
  ask(line) {
    this.proc.stdin.write(line + '\n');
    if (this.lines.length > 0) return Promise.resolve(this.lines.shift());
    if (this.closed) return Promise.resolve(null);
    return new Promise((resolve) => this.waiting.push(resolve));
  }

  async close() {
    this.proc.stdin.end();
    if (this.proc.exitCode !== null) return;
    await new Promise((resolve) => this.proc.on('exit', resolve));
  }
}

export const hex = (b) => Buffer.from(b).toString('hex');
export const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'));
export const concat = (...parts) => new Uint8Array(Buffer.concat(parts.map((p) => Buffer.from(p))));
export const equal = (a, b) => Buffer.from(a).equals(Buffer.from(b));
