// The reporter that fails a node test run in which a file ran no test of its own.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const reporter = fileURLToPath(new URL('./each-file-runs-tests.mjs', import.meta.url));

// A run of its own, not one nested in this test's run (which node would refuse to start).
const { NODE_TEST_CONTEXT, ...outerEnv } = process.env;

// Runs `node --test` over `files` (name -> source) in a folder of its own, as scripts/test does; gives the exit
// status and what the reporter said.
async function run(t, files) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-node-tests-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    for (const [name, source] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), source);
    const child = spawn(process.execPath, ['--test', '--test-reporter=spec', '--test-reporter-destination=stdout',
        `--test-reporter=${reporter}`, '--test-reporter-destination=stderr', ...Object.keys(files)],
    { cwd: dir, env: outerEnv, stdio: ['ignore', 'ignore', 'pipe'] });
    let said = '';
    child.stderr.on('data', (chunk) => {
        said += chunk;
    });
    const [code] = await new Promise((resolve) => child.once('close', (...ended) => resolve(ended)));
    return { code, said };
}

const oneTest = "import { test } from 'node:test';\ntest('runs', () => {});\n";

test('a file that runs no test of its own fails the run and is named; files that run tests pass', async (t) => {
    const cases = [
        { files: { 'a.test.mjs': oneTest }, code: 0, said: '' },
        { files: { 'a.test.mjs': oneTest, 'b.test.mjs': "import assert from 'node:assert';\nassert.ok(true);\n" },
            code: 1, said: 'b.test.mjs: no test ran (the file declares none, or all were skipped)\n' },
        { files: { 'a.test.mjs': oneTest, 'c.test.mjs': "import { test } from 'node:test';\ntest('later', { skip: true }, () => {});\n" },
            code: 1, said: 'c.test.mjs: no test ran (the file declares none, or all were skipped)\n' },
    ];
    for (const c of cases) {
        const { code, said } = await run(t, c.files);
        assert.deepEqual({ code, said }, { code: c.code, said: c.said }, Object.keys(c.files).join(' '));
    }
});
