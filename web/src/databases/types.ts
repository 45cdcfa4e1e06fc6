// The daemon's answers about databases, as the `/databases` endpoints send them.

export type Engine = 'mariadb' | 'mysql' | 'postgresql' | 'sqlite';

export interface DatabaseInstance {
  id: number;
  name: string;
  engine: Engine;
  user_id: number;
  status: string;
  created_at: string;
  managed: boolean;
}

export interface EngineReport {
  id: Engine;
  available: boolean;
  version: string;
  message: string;
}

/** A value of a row: numbers beyond 2^53 and byte strings arrive as text. */
export type SqlValue = string | number | boolean | null;

/** The one shape of every answer that carries rows. */
export interface QueryResult {
  columns: string[];
  rows: SqlValue[][];
  affected: number;
  truncated: boolean;
  elapsed_ms: number;
}

export interface DatabaseUser {
  id: number;
  instance_id: number;
  username: string;
  host: string;
  created_at: string;
}

export interface DatabaseAccess {
  owner_id: number;
  user_ids: number[];
}

export interface SavedSqlFile {
  id: number;
  name: string;
  sql?: string;
  revision: number;
  updated_at: string;
}

export interface DatabaseBackup {
  id: string;
  instance_id: number;
  name: string;
  engine: Engine;
  size_bytes: number;
  sha256: string;
  reason: string;
  created_at: string;
}

export interface MaintenanceSummary {
  database: DatabaseInstance;
  backup_count: number;
  backup_bytes: number;
  user_count: number;
}

/** The answer of a restore or an import: the backup made of the content it replaced. */
export interface RestoreAnswer {
  restored: boolean;
  safety_backup: DatabaseBackup;
}
