import { ArrowUpRight } from "lucide-react";
import { useEffect, useState } from "react";
import { useBridge } from "../../app/context";
import { siteUrl } from "../../host/config";
import type { NewsPost } from "../../host/types";
import type { Language } from "../../i18n/catalogue";
import { useInline, useLocale } from "../../i18n/hooks";
import { ModalDialog } from "./ModalDialog";
import { NewsMarkdown } from "./NewsMarkdown";

/** The date alone in the language's default short form; an unparsable value gives nothing. */
export function newsDate(publishedAt: string | null, language: Language): string {
  if (!publishedAt) return "";
  const date = new Date(publishedAt);
  return Number.isNaN(date.getTime()) ? "" : date.toLocaleDateString(language);
}

const hasContent = (post: NewsPost) => typeof post.content === "string" && post.content !== "";

function NewsReader({ post, onClose }: { post: NewsPost; onClose: () => void }) {
  const [language] = useLocale();
  const [imageFailed, setImageFailed] = useState(false);
  const date = newsDate(post.publishedAt, language);
  return (
    <ModalDialog
      className="daily-reader"
      label={post.title}
      onClose={onClose}
      header={
        <>
          {post.publishedAt && (
            <time className="daily-reader-date" dateTime={post.publishedAt}>
              {date}
            </time>
          )}
          <h2 className="daily-reader-title">{post.title}</h2>
        </>
      }
    >
      {post.imageUrl && !imageFailed && (
        <img className="daily-reader-image" src={post.imageUrl} alt="" onError={() => setImageFailed(true)} />
      )}
      <NewsMarkdown content={post.content ?? ""} />
    </ModalDialog>
  );
}

export function NewsStrip() {
  const { invokeCommand, openExternal } = useBridge();
  const inline = useInline();
  const [language] = useLocale();
  const [posts, setPosts] = useState<NewsPost[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [reload, setReload] = useState(0);
  const [open, setOpen] = useState<NewsPost | null>(null);

  useEffect(() => {
    // Only the newest load may fill the strip: a reload or leaving the page drops older answers.
    let current = true;
    setPosts(null);
    setFailed(false);
    invokeCommand("news_list").then(
      (list) => {
        if (current) setPosts(Array.isArray(list) ? list.slice(0, 3) : []);
      },
      () => {
        if (!current) return;
        setFailed(true);
        setPosts([]);
      },
    );
    return () => {
      current = false;
    };
  }, [reload]);

  let message: { text: string; retry: boolean } | null = null;
  if (failed) message = { text: inline("Новости не загрузились.", "Could not load news."), retry: true };
  else if (posts === null) message = { text: inline("Загружаем новости…", "Loading news…"), retry: false };
  else if (posts.length === 0) message = { text: inline("Публикаций пока нет.", "No posts yet."), retry: false };

  return (
    <section className="daily-news" aria-labelledby="daily-news-heading">
      <header className="daily-news-header">
        <h2 id="daily-news-heading" className="visually-hidden">
          {inline("Новости проекта", "Project news")}
        </h2>
        <button
          type="button"
          className="daily-news-all"
          aria-label={inline("Все новости на сайте", "All news on the website")}
          onClick={() => void openExternal(siteUrl("/news"))}
        >
          {inline("Все новости", "All news")}
          <ArrowUpRight aria-hidden size={13} strokeWidth={2} />
        </button>
      </header>
      {message ? (
        <div className="daily-news-message" role={failed ? "alert" : undefined}>
          <p>{message.text}</p>
          {message.retry && (
            <button type="button" onClick={() => setReload((count) => count + 1)}>
              {inline("Повторить", "Retry")}
            </button>
          )}
        </div>
      ) : (
        (posts ?? []).map((post) => {
          const date = newsDate(post.publishedAt, language);
          return (
            <article key={post.id} className="daily-news-item">
              {post.publishedAt ? (
                <time className="daily-news-date" dateTime={post.publishedAt}>
                  {date}
                </time>
              ) : (
                // Holds the date's line, so every title starts at the same height.
                <span className="daily-news-date" aria-hidden>
                  {"\u00a0"}
                </span>
              )}
              <h3 className="daily-news-title">
                {hasContent(post) ? (
                  <button type="button" onClick={() => setOpen(post)}>
                    {post.title}
                  </button>
                ) : (
                  <span>{post.title}</span>
                )}
              </h3>
            </article>
          );
        })
      )}
      {open && <NewsReader post={open} onClose={() => setOpen(null)} />}
    </section>
  );
}
