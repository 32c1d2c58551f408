// The build scenarios of the local community site: signed modpack manifests with every sync mode, optional mods,
// required resource packs and an address on a mirror path, hostile variants of them, and a mod-metadata service of
// their own. The site's own modpack manifest is served until a test picks a scenario:
//
//   POST /__control/build/scenario?name=<scenario>   (name empty: back to the site's own manifest)

import crypto from 'node:crypto';

import { ensurePki, signedPayload } from './server.mjs';

const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');
const generatedAt = '2026-12-14T12:00:00Z';

function defaultSyncMode(relativePath) {
    const p = relativePath.replaceAll('\\', '/');
    if (p.startsWith('mods/')) return 'SYNC';
    for (const prefix of ['config/', 'defaultconfigs/', 'resourcepacks/', 'shaderpacks/'])
        if (p.startsWith(prefix)) return 'SEED_ONCE';
    return 'IGNORE';
}

// path, body, bucket, and optionally syncMode, optionalKey, disabledByDefault, mirror (served from the mirror path).
export const communityFiles = [
    { relativePath: 'mods/thornvale-core-2.0.0.jar', bucket: 'REQUIRED', body: 'Thornvale core 2.0.0\n' },
    { relativePath: 'mods/sodium-fabric-mc1.20.1-0.5.3.jar', bucket: 'OPTIONAL', optionalKey: ' Sodium ', body: 'Sodium\n' },
    { relativePath: 'mods/zoom-1.3.1.jar', bucket: 'OPTIONAL', optionalKey: 'zoom', disabledByDefault: true, body: 'Zoom\n' },
    { relativePath: 'mods/.optional_mods/Shaders_Plus-1.2.jar', bucket: 'OPTIONAL', optionalKey: 'shaders', body: 'Shaders\n' },
    { relativePath: 'mods/library-1.0.jar', bucket: 'REQUIRED', syncMode: 'sync', body: 'Library\n', mirror: true },
    { relativePath: 'config/thornvale.toml', bucket: 'REQUIRED', body: 'welcome = true\n' },
    { relativePath: 'options.txt', bucket: 'REQUIRED', syncMode: 'IGNORE', body: 'lang:en_us\n' },
    { relativePath: 'resourcepacks/Alpha/pack.mcmeta', bucket: 'REQUIRED', syncMode: 'SYNC', body: '{"pack":{}}\n' },
    { relativePath: 'resourcepacks/Beta.zip', bucket: 'REQUIRED', syncMode: 'SYNC', body: 'PK beta\n' },
];
// Twenty more optional mods, for switching many at once.
for (let i = 1; i <= 20; i++)
    communityFiles.push({ relativePath: `mods/extra-${i}.jar`, bucket: 'OPTIONAL', optionalKey: `Extra${i}`, body: `extra ${i}\n` });

const communityPolicies = [
    { label: 'Mods', relativePath: 'mods', mode: 'SYNC', description: 'Kept equal to the server build.' },
    { label: 'Configuration', relativePath: 'config', mode: 'SEED_ONCE' },
];

export const metadataProjects = {
    sodium: { title: 'Sodium', description: 'A faster renderer.', icon_url: '/build/modrinth/icons/sodium.png' },
    zoom: { title: 'Zoom', description: null, icon_url: '' },
    shaders: { title: 'Shaders Plus', description: 'Pretty light.' },
};

function fileUrl(base, file) {
    const path = file.relativePath.replaceAll('\\', '/');
    return file.mirror ? `${base}/build/mirror/files/${path}` : `/build/files/${path}`;
}

function manifestFor(base, { files, policies, tamper }) {
    const entries = files.map((file) => ({
        relativePath: file.relativePath,
        size: Buffer.byteLength(file.body),
        sha256: sha256(file.body),
        updatedAt: generatedAt,
        bucket: file.bucket,
        ...(file.syncMode ? { syncMode: file.syncMode } : {}),
        ...(file.optionalKey ? { optionalKey: file.optionalKey } : {}),
        downloadUrl: fileUrl(base, file),
        disabledByDefault: Boolean(file.disabledByDefault),
    }));
    const lines = [
        ...policies.map((p) => signedPayload('policy', [p.relativePath, p.mode, p.label, p.description ?? ''])),
        ...entries.map((f) => signedPayload('file', [f.relativePath, f.sha256, f.size, f.bucket,
            f.syncMode ?? defaultSyncMode(f.relativePath), f.optionalKey ?? '', String(f.disabledByDefault),
            f.downloadUrl])),
    ];
    const manifestSha256 = sha256(lines.join('\n'));
    const summary = signedPayload('modpack', [manifestSha256, generatedAt, entries.length]);
    const manifest = {
        generatedAt,
        fileCount: entries.length,
        manifestSha256,
        signature: crypto.sign(null, Buffer.from(summary, 'utf8'), ensurePki().signingKey).toString('base64'),
        policies,
        files: entries,
    };
    tamper?.(manifest);
    return manifest;
}

const otherKey = crypto.generateKeyPairSync('ed25519').privateKey;

export const scenarios = {
    community: { files: communityFiles, policies: communityPolicies },
    'bad-signature': {
        files: communityFiles, policies: communityPolicies,
        tamper: (m) => { m.signature = crypto.sign(null, Buffer.from('modpack'), otherKey).toString('base64'); },
    },
    'wrong-digest': {
        files: communityFiles, policies: communityPolicies,
        tamper: (m) => { m.files[0].sha256 = sha256('something else'); },
    },
    'parent-path': {
        files: [...communityFiles, { relativePath: '../escape.jar', bucket: 'REQUIRED', syncMode: 'SYNC', body: 'x\n' }],
        policies: communityPolicies,
    },
    'duplicate-path': {
        files: communityFiles, policies: communityPolicies,
        tamper: (m) => { m.files.push({ ...m.files[0], sha256: sha256('other') }); m.fileCount += 1; },
    },
    broken: { status: 500 },
};

const active = { name: null };

// Matches only while a scenario is picked, so the site's own manifest route answers otherwise.
const whileScenario = (regex) => ({
    exec: (text) => (active.name ? regex.exec(text) : null),
    test: (text) => Boolean(active.name) && regex.test(text),
});

const bodies = new Map(Object.values(scenarios).flatMap((s) => s.files ?? []).map((f) => [f.relativePath.replaceAll('\\', '/'), f.body]));

const icon = Buffer.from('89504e470d0a1a0a', 'hex');

// [method, pattern, handler(req, match, url, raw) -> [status, body, type?]]
export const buildRoutes = [
    ['POST', /^\/__control\/build\/scenario$/, (req, m, url) => {
        const name = url.searchParams.get('name') || null;
        if (name && !scenarios[name]) return [404, { message: `no scenario ${name}` }];
        active.name = name;
        return [204];
    }],
    ['GET', whileScenario(/^\/modpack\/public\/manifest$/), (req) => {
        const scenario = scenarios[active.name];
        if (scenario.status) return [scenario.status, { message: 'The modpack is being rebuilt.' }];
        return [200, manifestFor(`https://${req.headers.host}`, scenario)];
    }],
    ['GET', /^\/build\/(?:mirror\/)?files\/(.+)$/, (req, m) => {
        const body = bodies.get(decodeURIComponent(m[1]));
        return body === undefined ? [404, { message: 'Not found.' }] : [200, Buffer.from(body), 'application/octet-stream'];
    }],
    ['GET', /^\/build\/modrinth\/v2\/project\/([^/]+)$/, (req, m) => {
        const project = metadataProjects[decodeURIComponent(m[1])];
        if (!project) return [404, { error: 'not_found', description: 'the requested route does not exist' }];
        const iconUrl = project.icon_url ? `https://${req.headers.host}${project.icon_url}` : project.icon_url;
        return [200, { slug: m[1], ...project, ...(iconUrl !== undefined ? { icon_url: iconUrl } : {}) }];
    }],
    ['GET', /^\/build\/modrinth\/icons\/[a-z]+\.png$/, () => [200, icon, 'image/png']],
];
