/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly SELVRAS_BACKEND_URL?: string;
  readonly SELVRAS_BACKEND_PUBLISHABLE_KEY?: string;
}
