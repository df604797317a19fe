# deriv_function(): a function returning an expression's value with its
# gradient (and Hessian) as attributes, in the layout stats::deriv() gives.
# Documented in man/deriv_function.Rd.

deriv_function <- function(expr, wrt, hessian = FALSE, args = NULL, rules = NULL) {
  call <- sys.call()
  if (!is.logical(hessian) || length(hessian) != 1L || is.na(hessian)) {
    stop(calculus_error("'hessian' must be TRUE or FALSE", call))
  }
  input <- input_parts(expr, call)
  if (length(input$parts) != 1L) {
    stop(calculus_error(paste0("deriv_function needs one expression, not ",
                               length(input$parts)), call))
  }
  e <- input$parts[[1L]]
  wrt <- if (missing(wrt)) default_wrt(input) else check_wrt(wrt, call)
  if (!length(wrt)) stop(calculus_error("'wrt' names no variable", call))
  fmls <- function_formals(expr, args, wrt, input, call)
  d <- differentiate(e, wrt, 1L, hessian, rule_table(rules, call), call)

  n <- length(wrt)
  quoted <- deparse_names(wrt)
  targets <- list(quote(.value))
  values <- list(e)
  for (i in seq_len(n)) {
    targets[[length(targets) + 1L]] <- as.call(list(as.name("["), quote(.grad), quote(expr = ),
                                                     wrt[[i]]))
    values[[length(values) + 1L]] <- d$first[[i]]
  }
  if (hessian) {
    k <- 0L
    for (i in seq_len(n)) {
      for (j in i:n) {
        k <- k + 1L
        targets[[length(targets) + 1L]] <- list(i = wrt[[i]], j = wrt[[j]])
        values[[length(values) + 1L]] <- d$second[[k]]
      }
    }
  }
  shared <- common_subexpressions(values)
  values <- shared$exprs

  stmts <- shared$defs
  stmts[[length(stmts) + 1L]] <- call("<-", quote(.value), values[[1L]])
  stmts[[length(stmts) + 1L]] <- call("<-", quote(.grad), call(
    "array", 0, call("c", quote(length(.value)), n), call("list", NULL, quoted)))
  if (hessian) {
    stmts[[length(stmts) + 1L]] <- call("<-", quote(.hessian), call(
      "array", 0, call("c", quote(length(.value)), n, n), call("list", NULL, quoted, quoted)))
  }
  for (k in seq_along(values)[-1L]) {
    v <- values[[k]]
    if (identical(v, 0)) next  # the arrays start at 0
    t <- targets[[k]]
    if (is.call(t)) {
      stmts[[length(stmts) + 1L]] <- call("<-", t, v)
    } else {
      cell <- function(a, b) as.call(list(as.name("["), quote(.hessian), quote(expr = ), a, b))
      lhs <- cell(t$i, t$j)
      if (t$i != t$j) v <- call("<-", cell(t$j, t$i), v)
      stmts[[length(stmts) + 1L]] <- call("<-", lhs, v)
    }
  }
  stmts[[length(stmts) + 1L]] <- quote(attr(.value, "gradient") <- .grad)
  if (hessian) stmts[[length(stmts) + 1L]] <- quote(attr(.value, "hessian") <- .hessian)
  stmts[[length(stmts) + 1L]] <- quote(.value)

  f <- function() NULL
  formals(f) <- fmls
  body(f) <- as.call(c(list(as.name("{")), stmts))
  environment(f) <- if (is.function(expr)) {
    environment(expr)
  } else if (inherits(expr, "formula")) {
    environment(expr)
  } else {
    parent.frame()
  }
  f
}

deparse_names <- function(wrt) as.call(c(list(as.name("c")), as.list(wrt)))

# The function's arguments: a function's own; else `args` (names, or a
# function whose arguments are taken); else wrt followed by the expression's
# other variables in order of first appearance.
function_formals <- function(expr, args, wrt, input, call) {
  if (is.null(args) && is.function(expr)) return(formals(expr))
  if (is.function(args)) return(formals(args))
  if (is.null(args)) args <- unique(c(wrt, default_wrt(input)))
  if (!is.character(args) || anyNA(args) || any(!nzchar(args))) {
    stop(calculus_error("'args' must be NULL, a character vector of names or a function", call))
  }
  stats::setNames(rep(list(quote(expr = )), length(args)), args)
}

# Calls that occur more than once among exprs, each bound once to .e1, .e2,
# ... in an order where every binding comes after the ones it uses; returns
# the bindings and exprs with the calls replaced by their names.  A call
# inside one that is shared counts once, with its parent.
common_subexpressions <- function(exprs) {
  counts <- new.env(hash = TRUE, parent = emptyenv())
  key <- function(e) paste(deparse(e, width.cutoff = 500L, control = "digits17"), collapse = "\n")
  worth <- function(e) {
    # -x and the like cost less than a lookup of a name; parentheses are
    # the call they hold
    !(length(e) == 2L && identical(e[[1L]], as.name("-")) && !is.call(e[[2L]])) &&
      !identical(e[[1L]], as.name("("))
  }
  count <- function(e) {
    if (!is.call(e)) return(invisible())
    seen <- 0L
    if (worth(e)) {
      k <- key(e)
      seen <- if (is.null(counts[[k]])) 0L else counts[[k]]
      assign(k, seen + 1L, envir = counts)
    }
    if (seen == 0L && length(e) > 1L) for (i in 2:length(e)) count(e[[i]])
  }
  for (e in exprs) count(e)

  defs <- list()
  made <- new.env(hash = TRUE, parent = emptyenv())
  rewrite <- function(e) {
    if (!is.call(e)) return(e)
    k <- NULL
    if (worth(e)) {
      k <- key(e)
      if (!is.null(made[[k]])) return(made[[k]])
    }
    if (length(e) > 1L) for (i in 2:length(e)) if (!is.null(e[[i]])) e[[i]] <- rewrite(e[[i]])
    # (.e1) -> .e1
    if (identical(e[[1L]], as.name("(")) && length(e) == 2L && is.name(e[[2L]])) return(e[[2L]])
    if (!is.null(k) && counts[[k]] >= 2L) {
      s <- as.name(paste0(".e", length(defs) + 1L))
      defs[[length(defs) + 1L]] <<- call("<-", s, e)
      assign(k, s, envir = made)
      return(s)
    }
    e
  }
  list(exprs = lapply(exprs, rewrite), defs = defs)
}
