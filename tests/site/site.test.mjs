// The community site itself: its command line prints a usable environment, and what it publishes holds together
// (files match the manifests, signatures check with the key it prints).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { signedPayload } from './server.mjs';

const serverScript = path.join(path.dirname(fileURLToPath(import.meta.url)), 'server.mjs');

function get(address, ca) {
    return new Promise((resolve, reject) => {
        https.get(address, { ca }, (res) => {
            const chunks = [];
            res.on('data', (chunk) => chunks.push(chunk));
            res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
        }).on('error', reject);
    });
}

// Starts `server.mjs --print-env` and reads its export lines back the way a shell would see them.
async function startFromCommandLine(t) {
    const child = spawn(process.execPath, [serverScript, '--print-env'], { stdio: ['ignore', 'pipe', 'pipe'] });
    t.after(() => child.kill('SIGTERM'));
    const env = {};
    const lines = readline.createInterface({ input: child.stdout });
    for await (const line of lines) {
        const match = /^export ([A-Z_]+)='(.*)'$/.exec(line);
        assert.ok(match, `not an export line: ${line}`);
        env[match[1]] = match[2].replaceAll("'\\''", "'");
        if (match[1] === 'VELMORA_DEFAULT_SERVER_ADDRESS') break; // the last line
    }
    return env;
}

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

test('the printed environment points at a site whose manifests verify', async (t) => {
    const env = await startFromCommandLine(t);
    const base = env.VELMORA_SITE_BASE_URL;
    assert.match(base, /^https:\/\/127\.0\.0\.1:\d+$/);
    for (const name of ['VELMORA_DISCORD_CDN_BASE_URL', 'VELMORA_MODRINTH_API_BASE_URL', 'VELMORA_LOG_PASTE_URL', 'VELMORA_UPDATER_ENDPOINT'])
        assert.ok(env[name].startsWith(base), `${name} points elsewhere: ${env[name]}`);
    const ca = fs.readFileSync(env.VELMORA_CA_FILE);

    // Skin textures are read with anonymous cross-origin access, from the launcher's own origin.
    const texture = await get(`${base}/textures/skins/preset-apprentice.png`, ca);
    assert.equal(texture.status, 200);
    assert.equal(texture.headers['access-control-allow-origin'], '*');

    // The signing key is the 44-byte DER form, 60 base64 characters.
    assert.equal(env.VELMORA_MANIFEST_SIGNING_KEY.length, 60);
    const publicKey = crypto.createPublicKey({ key: Buffer.from(env.VELMORA_MANIFEST_SIGNING_KEY, 'base64'), format: 'der', type: 'spki' });
    const verify = (text, signature) => crypto.verify(null, Buffer.from(text, 'utf8'), publicKey, Buffer.from(signature, 'base64'));

    const fetchFiles = async (files) => {
        for (const file of files) {
            const address = file.downloadUrl.startsWith('/') ? base + file.downloadUrl : file.downloadUrl;
            for (const where of [address, ...(file.mirrorUrls ?? [])]) {
                const { status, body } = await get(where, ca);
                assert.equal(status, 200, where);
                assert.equal(body.length, file.size, where);
                assert.equal(sha256(body), file.sha256, where);
            }
        }
    };

    await t.test('runtime manifest', async () => {
        const reply = await get(`${base}/runtime/public/manifest?platform=linux-x64`, ca);
        const m = JSON.parse(reply.body);
        assert.equal(m.platform, 'linux-x64');
        assert.equal(m.fileCount, m.files.length);
        const summary = signedPayload('runtime', [m.runtimeSha256, m.generatedAt, m.runtimeId, m.minecraftVersion,
            m.loader, '', m.installedVersionId, m.platform, m.fileCount]);
        assert.ok(verify(summary, m.signature), 'runtime signature');
        await fetchFiles(m.files);
    });

    await t.test('modpack manifest', async () => {
        const m = JSON.parse((await get(`${base}/modpack/public/manifest`, ca)).body);
        assert.equal(m.fileCount, m.files.length);
        assert.ok(verify(signedPayload('modpack', [m.manifestSha256, m.generatedAt, m.fileCount]), m.signature));
        assert.ok(m.files.some((f) => f.bucket === 'OPTIONAL' && f.optionalKey));
        await fetchFiles(m.files);
    });

    await t.test('side services answer on the printed addresses', async () => {
        const news = JSON.parse((await get(`${base}/api/v1/launcher/news`, ca)).body);
        assert.ok(news.length >= 2 && news.every((p) => typeof p.id === 'string' && typeof p.title === 'string'));
        const project = JSON.parse((await get(`${env.VELMORA_MODRINTH_API_BASE_URL}/project/minimap`, ca)).body);
        assert.equal(project.title, 'Minimap');
        assert.equal((await get(project.icon_url, ca)).status, 200);
        assert.equal((await get(`${env.VELMORA_MODRINTH_API_BASE_URL}/project/unknown`, ca)).status, 404);
    });
});
