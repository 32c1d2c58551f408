import { useTranslate } from "../i18n/hooks";
import { SectionHeading } from "../kit";

/** A screen that is not built yet: its title only. */
export function PlaceholderPage({ titleKey }: { titleKey: string }) {
  const t = useTranslate();
  return (
    <div className="px-8 py-6">
      <SectionHeading title={t(titleKey)} />
    </div>
  );
}
