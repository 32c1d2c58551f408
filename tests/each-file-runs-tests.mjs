// A reporter for `node --test`, beside the usual one: it fails the run when a test file ran no test of its own (a
// file whose tests were lost, or that never declares one, is otherwise counted as one passing test). A skipped test
// does not count as run.
//
//   node --test --test-reporter=spec --test-reporter-destination=stdout \
//       --test-reporter=./tests/each-file-runs-tests.mjs --test-reporter-destination=stderr <files>

import path from 'node:path';

export default async function* eachFileRunsTests(source) {
    const ran = new Map(); // test file -> tests it ran
    for await (const { type, data } of source) {
        if (!data?.file) continue;
        if (!ran.has(data.file)) ran.set(data.file, 0);
        // A file without tests is reported as one test named after the file.
        const ownTest = data.name !== data.file && !data.skip && !data.todo;
        if ((type === 'test:pass' || type === 'test:fail') && ownTest) ran.set(data.file, ran.get(data.file) + 1);
    }
    const idle = [...ran].filter(([, count]) => count === 0).map(([file]) => path.relative(process.cwd(), file));
    for (const file of idle) yield `${file}: no test ran (the file declares none, or all were skipped)\n`;
    if (idle.length > 0) process.exitCode = 1;
}
