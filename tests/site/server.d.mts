// Types of server.mjs for the TypeScript end-to-end suite.
export interface SiteRequest {
    at: string;
    method: string;
    path: string;
    query: string;
    headers: Record<string, string | string[] | undefined>;
    body: unknown;
}

export interface Site {
    baseUrl: string;
    port: number;
    env: Record<string, string>;
    ca: string | Buffer;
    requests(): SiteRequest[];
    reset(): void;
    close(): Promise<void>;
}

export function startSite(options?: { port?: number; host?: string }): Promise<Site>;
