// A JWT peer built on the npm package 'jose', for interoperability tests.
// Reads one JSON request per line: {"alg": "ES256", "key": "/path/public.pem"
// or the HS secret, "token": "..."} and answers {"payload": {...}} or
// {"error": "..."}.
import { createInterface } from 'node:readline';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(import.meta.url);
const jose = await import(pathToFileURL(require.resolve(path.join(here, 'node_modules', 'jose'))).href);

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const request = JSON.parse(line);
  try {
    const key = request.alg.startsWith('HS')
      ? new TextEncoder().encode(request.key)
      : await jose.importSPKI(readFileSync(request.key, 'utf8'), request.alg);
    const { payload } = await jose.jwtVerify(request.token, key, { algorithms: [request.alg] });
    process.stdout.write(JSON.stringify({ payload }) + '\n');
  } catch (e) {
    process.stdout.write(JSON.stringify({ error: `${e.name}: ${e.message}` }) + '\n');
  }
}
