// The one Node function the palette test reads its style sheet with (the
// test runner hands imported style sheets to the code empty).
declare module 'node:fs' {
  export function readFileSync(path: URL | string, encoding: 'utf8'): string;
}
