// Everything renders in the client: the desktop shell serves one entry page for every path.
export const ssr = false;
export const prerender = false;
