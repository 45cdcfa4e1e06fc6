import { EmptyState } from '../../components/ui';

/** A section whose tools belong to a part of the panel that is not here yet. */
export function NotYetSection({ what }: { what: string }) {
  return (
    <EmptyState title="Nothing here yet">
      <p>{what} will appear here.</p>
    </EmptyState>
  );
}
