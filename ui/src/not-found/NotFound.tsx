/** Shown for the names "404" and "404.html" only; unknown paths fall back to the start page. */
export function NotFound() {
  return (
    <main className="page">
      <h1 className="product">Page not found</h1>
      <p className="status">
        <a href="/index.html">Back to Brisel</a>
      </p>
    </main>
  );
}
