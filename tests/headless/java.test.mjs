// End to end: java_list and java_rescan find the machine's JDKs, the game launcher's runtimes and the launcher's own
// managed runtimes, and the site's Java metadata stand-ins offer a runtime that really installs.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { javaPackageNames } from '../site/java.mjs';
import { startSite } from '../site/server.mjs';
import { backendFor, headlessBinary } from './support.mjs';

const jvmRoot = '/usr/lib/jvm';
const machineJdk = '/usr/lib/jvm/java-17-openjdk-amd64/bin/java';

let site;
before(async () => {
    site = await startSite();
});
after(() => site?.close());

function fetch(route, { method = 'GET', body } = {}) {
    return new Promise((resolve, reject) => {
        const req = https.request(`${site.baseUrl}${route}`, { method, ca: site.ca }, (res) => {
            const chunks = [];
            res.on('data', (chunk) => chunks.push(chunk));
            res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
        });
        req.on('error', reject);
        req.end(body);
    });
}

// A java stand-in that answers the inspection like a real one.
function fakeJava(home, version, vendor) {
    const java = path.join(home, 'bin', 'java');
    fs.mkdirSync(path.dirname(java), { recursive: true });
    fs.writeFileSync(java, `#!/bin/sh\ncat >&2 <<'EOF'\nProperty settings:\n    java.version = ${version}\n${
        vendor ? `    java.vendor = ${vendor}\n` : ''}    sun.arch.data.model = 64\nEOF\n`, { mode: 0o755 });
    return java;
}

// The vendor as the JVM itself reports it.
function reportedVendor(java) {
    const { stdout, stderr } = spawnSync(java, ['-XshowSettings:properties', '-version'], { encoding: 'utf8' });
    const line = (stdout + stderr).split('\n').find((l) => l.split(' = ')[0].trim() === 'java.vendor');
    return line.slice(line.indexOf(' = ') + 3).trim();
}

// Real JDK folders of the machine (links are aliases of another folder) that hold a java.
function realJdkFolders() {
    return fs.readdirSync(jvmRoot, { withFileTypes: true })
        .filter((e) => e.isDirectory() && fs.existsSync(path.join(jvmRoot, e.name, 'bin', 'java')))
        .map((e) => path.join(jvmRoot, e.name));
}

test('java_list and java_rescan list every runtime once, ranked for the manifest', async (t) => {
    assert.ok(fs.existsSync(headlessBinary()), `${headlessBinary()} is missing: build it first (or set VELMORA_BUILD_DIR)`);
    const { backend, env } = backendFor(t, site, 'java');

    const first = await backend.request('java_list');
    assert.equal(first.ok, true, first.error);
    const paths = first.value.map((r) => r.path);

    await t.test('each real JDK folder once; aliases and /usr/bin/java collapse into it', () => {
        for (const folder of realJdkFolders())
            assert.equal(paths.filter((p) => p === path.join(folder, 'bin', 'java')).length, 1, folder);
        for (const entry of fs.readdirSync(jvmRoot, { withFileTypes: true }).filter((e) => e.isSymbolicLink()))
            assert.ok(!paths.some((p) => p.startsWith(path.join(jvmRoot, entry.name) + '/')), entry.name);
        assert.ok(!paths.includes('/usr/bin/java'));
        assert.equal(new Set(paths).size, paths.length);
    });

    await t.test('the machine JDK comes first for the site manifest (Minecraft 1.20.1 needs 17)', () => {
        assert.deepEqual(Object.keys(first.value[0]), ['path', 'version', 'major', 'vendor', 'managed']);
        assert.equal(first.value[0].path, machineJdk);
        assert.equal(first.value[0].major, 17);
        assert.match(first.value[0].version, /^17\.\d+\.\d+$/);
        assert.equal(first.value[0].vendor, reportedVendor(machineJdk));
        assert.equal(first.value[0].managed, false);
    });

    await t.test('java_rescan searches again: game-launcher and managed runtimes appear, unfinished ones do not', async () => {
        const runtimeDir = path.join(env.LocalAppData, 'Velmora', 'runtime');
        const managed = fakeJava(path.join(runtimeDir, 'zulu17-test', 'zulu17-test-jre'), '17.0.99', 'Test');
        fs.writeFileSync(path.join(runtimeDir, 'zulu17-test', '.velmora-installed'), '');
        fakeJava(path.join(runtimeDir, '.zulu21-test.0000.partial', 'jre'), '21.0.1', 'Unfinished');
        // At its final name but without the installation's mark: cut short, or left by an earlier version.
        fakeJava(path.join(runtimeDir, 'zulu21-cut', 'zulu21-cut-jre'), '21.0.2', 'Unfinished');
        const gameLauncher = fakeJava(path.join(env.HOME, '.minecraft', 'runtime', 'java-runtime-gamma', 'linux',
            'java-runtime-gamma'), '1.8.0_392');

        const rescan = await backend.request('java_rescan');
        assert.equal(rescan.ok, true, rescan.error);
        const byPath = new Map(rescan.value.map((r) => [r.path, r]));
        assert.deepEqual(byPath.get(managed), { path: managed, version: '17.0.99', major: 17, vendor: 'Test', managed: true });
        assert.deepEqual(byPath.get(gameLauncher),
            { path: gameLauncher, version: '8.0.392', major: 8, vendor: null, managed: false });
        assert.ok(!rescan.value.some((r) => r.vendor === 'Unfinished'));
        // 17.0.99 outranks the machine's 17.0.x; the 8 comes after every 17.
        assert.equal(rescan.value[0].path, managed);
        assert.ok(rescan.value.findIndex((r) => r.path === gameLauncher)
            > rescan.value.findIndex((r) => r.path === machineJdk));

        const listed = await backend.request('java_list');
        assert.deepEqual(new Set(listed.value.map((r) => r.path)), new Set(rescan.value.map((r) => r.path)));
    });
});

test('the Java metadata stand-ins offer a runtime with matching digests', async (t) => {
    t.after(() => fetch('/__control/java', { method: 'POST', body: '{}' }));
    const azulQuery = 'arch=x86_64&java_version=17&os=linux&archive_type=tar.gz&javafx_bundled=false'
        + '&java_package_type=jre&release_status=ga&availability_types=ca&latest=true&include_fields=sha256_hash&page_size=1';
    const azul = JSON.parse((await fetch(`/azul/metadata/v1/zulu/packages?${azulQuery}`)).body);
    assert.equal(azul.length, 1);
    assert.equal(azul[0].name, javaPackageNames.azul);
    const tar = (await fetch(new URL(azul[0].download_url).pathname)).body;
    assert.equal(crypto.createHash('sha256').update(tar).digest('hex'), azul[0].sha256_hash);

    const adoptium = JSON.parse((await fetch('/adoptium/v3/assets/latest/17/hotspot?architecture=x64&image_type=jre&os=linux&vendor=eclipse')).body);
    const pkg = adoptium[0].binary.package;
    const zip = (await fetch(new URL(pkg.link).pathname)).body;
    assert.equal(zip.length, pkg.size);
    assert.equal(crypto.createHash('sha256').update(zip).digest('hex'), pkg.checksum);

    // Another major gets nothing; the knobs make a provider fail.
    assert.deepEqual(JSON.parse((await fetch('/adoptium/v3/assets/latest/21/hotspot?architecture=x64&image_type=jre&os=linux&vendor=eclipse')).body), []);
    assert.equal((await fetch('/__control/java', { method: 'POST', body: '{"azul":"fail"}' })).status, 204);
    assert.equal((await fetch(`/azul/metadata/v1/zulu/packages?${azulQuery}`)).status, 503);
});

test('a start after a Java installation was killed removes its partial archive and half-unpacked folder', async (t) => {
    const { backend, restart, env } = backendFor(t, site, 'java-leftovers');
    assert.equal((await backend.request('settings_get')).ok, true);
    // What kill -9 leaves during the download and during the unpacking, named as the installation names them.
    const local = path.join(env.LocalAppData, 'Velmora');
    const part = path.join(local, 'cache', 'downloads', 'java', `${javaPackageNames.azul}.part`);
    const finished = path.join(local, 'cache', 'downloads', 'java', javaPackageNames.adoptium);
    const unpacked = path.join(local, 'runtime', `.zulu17.50.19-standin-ca-jre17.0.11-linux_x64.${crypto.randomUUID()}.partial`);
    backend.child.kill('SIGKILL');
    await backend.exited;
    fs.mkdirSync(path.dirname(part), { recursive: true });
    fs.writeFileSync(part, Buffer.alloc(65536));
    fs.writeFileSync(finished, 'a finished archive is reused');
    fakeJava(path.join(unpacked, 'jdk-17-thornvale-standin-jre'), '17.0.11', 'Unfinished');

    const again = restart();
    assert.equal((await again.request('settings_get')).ok, true);
    assert.equal(fs.existsSync(part), false);
    assert.equal(fs.existsSync(unpacked), false);
    assert.equal(fs.existsSync(finished), true);
    const listed = await again.request('java_list');
    assert.ok(!listed.value.some((r) => r.vendor === 'Unfinished'));
});
