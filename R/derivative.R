# Calculus front end: derivative(), gradient(), hessian(), deriv_function()
# and the derivative rules for functions the engine knows only by name.
# Documented in man/derivative.Rd, man/deriv_function.Rd and
# man/register_derivative.Rd.

# ---- rules -------------------------------------------------------------------

# A rule is kept compiled for the engine: its arguments renamed to placeholder
# symbols (.tarn.a1, .tarn.a2, ...; .tarn.d1, ... for their derivatives), the
# partial derivatives (or the whole derivative) over them, and the functions
# its formulas call, whose rules a second derivative needs as well.
placeholder <- function(i, kind = "a") paste0(".tarn.", kind, i)

compile_rule <- function(label, args, partials = NULL, derivative = NULL) {
  n <- length(args)
  map <- stats::setNames(lapply(seq_len(n), function(i) as.name(placeholder(i))), args)
  rename <- function(e) if (is.null(e)) NULL else do.call(substitute, list(e, map))
  if (!is.null(derivative)) {
    dmap <- stats::setNames(lapply(seq_len(n), function(i) as.name(placeholder(i, "d"))),
                            paste0("d", args))
    whole <- do.call(substitute, list(derivative, c(map, dmap)))
    engine <- list(label, placeholder(seq_len(n)), NULL, whole, placeholder(seq_len(n), "d"))
    uses <- all.names(derivative)
  } else {
    engine <- list(label, placeholder(seq_len(n)), unname(lapply(partials, rename)), NULL,
                   character())
    uses <- unlist(lapply(partials, all.names), use.names = FALSE)
  }
  list(engine = engine, args = args, uses = unique(uses))
}

# Built-in rules.  The argument names are R's own, so that calls with named
# arguments match; the normal-distribution functions are brought to three
# positional arguments before the engine sees them (see normalise_calls).
builtin_rules <- local({
  r <- list(
    pnorm = compile_rule("pnorm", c("q", "mean", "sd"), list(
      quote(dnorm(q, mean, sd)),
      quote(-dnorm(q, mean, sd)),
      quote(-((q - mean) / sd * dnorm(q, mean, sd)))
    )),
    dnorm = compile_rule("dnorm", c("x", "mean", "sd"), list(
      quote(-((x - mean) / sd^2 * dnorm(x, mean, sd))),
      quote((x - mean) / sd^2 * dnorm(x, mean, sd)),
      quote(((x - mean)^2 / sd^2 - 1) / sd * dnorm(x, mean, sd))
    )),
    # pnorm(q, mean, sd, log.p = TRUE) and dnorm(x, mean, sd, log = TRUE):
    # the logarithms kept whole, so that their derivatives stay finite in the
    # far tails, where log(pnorm(q)) is log(0) and dnorm(q)/pnorm(q) is 0/0
    # (the ratio is written exp(log dnorm - log pnorm))
    .tarn.lpnorm = compile_rule(".tarn.lpnorm", c("q", "mean", "sd"), list(
      quote(exp(.tarn.ldnorm(q, mean, sd) - .tarn.lpnorm(q, mean, sd))),
      quote(-exp(.tarn.ldnorm(q, mean, sd) - .tarn.lpnorm(q, mean, sd))),
      quote(-((q - mean) / sd * exp(.tarn.ldnorm(q, mean, sd) - .tarn.lpnorm(q, mean, sd))))
    )),
    .tarn.ldnorm = compile_rule(".tarn.ldnorm", c("x", "mean", "sd"), list(
      quote(-((x - mean) / sd^2)),
      quote((x - mean) / sd^2),
      quote(((x - mean)^2 / sd^2 - 1) / sd)
    )),
    qnorm = compile_rule("qnorm", c("p", "mean", "sd"), list(
      quote(1 / dnorm(qnorm(p, mean, sd), mean, sd)),
      1,
      quote((qnorm(p, mean, sd) - mean) / sd)
    )),
    # log(x, base) for a base other than 2, 10 and e, which the engine reads
    # as functions of their own
    log = compile_rule("log", c("x", "base"), list(
      quote(1 / (x * log(base))),
      quote(-(log(x) / (base * log(base)^2)))
    )),
    # 0^y, which the engine keeps as a call of its own: 0 wherever y > 0, the
    # only place it is differentiable (its base is the number 0)
    "^" = compile_rule("^", c("e1", "e2"), list(quote(e2 * e1^(e2 - 1)), 0)),
    gamma = compile_rule("gamma", "x", list(quote(gamma(x) * digamma(x)))),
    lgamma = compile_rule("lgamma", "x", list(quote(digamma(x)))),
    digamma = compile_rule("digamma", "x", list(quote(trigamma(x)))),
    trigamma = compile_rule("trigamma", "x", list(quote(psigamma(x, 2)))),
    psigamma = compile_rule("psigamma", c("x", "deriv"), list(quote(psigamma(x, deriv + 1)), NULL)),
    beta = compile_rule("beta", c("a", "b"), list(
      quote(beta(a, b) * (digamma(a) - digamma(a + b))),
      quote(beta(a, b) * (digamma(b) - digamma(a + b)))
    )),
    lbeta = compile_rule("lbeta", c("a", "b"), list(
      quote(digamma(a) - digamma(a + b)),
      quote(digamma(b) - digamma(a + b))
    )),
    ifelse = compile_rule("ifelse", c("test", "yes", "no"),
                          derivative = quote(ifelse(test, dyes, dno))),
    pmin = compile_rule("pmin", c("a", "b"), derivative = quote(ifelse(a <= b, da, db))),
    pmax = compile_rule("pmax", c("a", "b"), derivative = quote(ifelse(a >= b, da, db)))
  )
  r
})

# The rules in force without a call's own: the built-in ones, overridden by
# those registered with register_derivative(); kept with the names of the
# functions whose calls are brought to positional form first.
rule_state <- new.env(parent = emptyenv())
rule_state$registered <- list()

set_rules <- function(registered) {
  table <- builtin_rules
  for (n in names(registered)) table[[n]] <- registered[[n]]
  rule_state$registered <- registered
  rule_state$rules <- list(table = table, names = names(table),
                           heads = c(normal_heads, names(registered)))
}

register_derivative <- function(name, partials) {
  call <- sys.call()
  if (!is.character(name) || length(name) != 1L || is.na(name) || !nzchar(name)) {
    stop(calculus_error("'name' must be a function name", call))
  }
  registered <- rule_state$registered
  old <- registered[[name]]
  registered[[name]] <- if (!is.null(partials)) user_rule(name, partials, call)
  set_rules(registered)
  invisible(if (is.null(old)) NULL else old$partials)
}

# A user's rule: a named list of partial derivatives, one per argument in the
# function's argument order; NULL marks an argument not differentiated.
user_rule <- function(name, partials, call) {
  if (!is.list(partials) || length(partials) == 0L || is.null(names(partials)) ||
      any(!nzchar(names(partials))) || anyDuplicated(names(partials))) {
    stop(calculus_error(paste0(
      "the rule of '", name, "' must be a list of derivatives named by the function's ",
      "arguments, e.g. list(x = quote(2 * x))"), call))
  }
  partials <- lapply(partials, function(p) {
    if (is.character(p) && length(p) == 1L) p <- str2lang(p)
    if (!(is.null(p) || is.call(p) || is.name(p) || (is.numeric(p) && length(p) == 1L))) {
      stop(calculus_error(paste0(
        "each derivative in the rule of '", name, "' must be a call, a symbol, a number, ",
        "a string or NULL"), call))
    }
    p
  })
  rule <- compile_rule(name, names(partials), partials)
  rule$partials <- partials
  rule
}

# The rules in force for one call: the call's own, then the registered ones,
# then the built-in ones; with the functions to bring to positional form.
rule_table <- function(rules, call) {
  if (is.null(rules)) return(rule_state$rules)
  if (!is.list(rules) || is.null(names(rules)) || any(!nzchar(names(rules)))) {
    stop(calculus_error("'rules' must be a list of rules named by function", call))
  }
  table <- rule_state$rules$table
  for (n in names(rules)) table[[n]] <- user_rule(n, rules[[n]], call)
  list(table = table, names = names(table), heads = unique(c(rule_state$rules$heads, names(rules))))
}

# The rules e needs: those of the functions it calls, and of the functions
# their formulas call, and so on.
needed_rules <- function(names, table, known = names(table)) {
  want <- names[names %in% known]
  if (!length(want)) return(list())
  want <- unique(want)
  done <- character()
  while (length(want)) {
    done <- c(done, want)
    more <- unlist(lapply(table[want], `[[`, "uses"), use.names = FALSE)
    want <- setdiff(more[more %in% names(table)], done)
  }
  unname(lapply(table[done], `[[`, "engine"))
}

# ---- calls brought to positional form -------------------------------------------

# Calls of the normal-distribution functions with named or missing arguments,
# pmin/pmax with more than two arguments, and calls of user rules with named
# arguments are rewritten to the plain positional calls the rules speak of:
# pnorm(x, sd = 2) -> pnorm(x, 0, 2), pnorm(q, lower.tail = FALSE) ->
# pnorm(-q, 0, 1), dnorm(x, log = TRUE) -> .tarn.ldnorm(x, 0, 1), pmin(a, b, c) ->
# pmin(pmin(a, b), c).
normal_heads <- c("pnorm", "dnorm", "qnorm", "psigamma", "pmin", "pmax")
set_rules(list())

normalise_calls <- function(e, table, heads, call) {
  walk <- function(e) {
    if (!is.call(e)) return(e)
    if (length(e) > 1L) for (i in 2:length(e)) if (!is.null(e[[i]])) e[[i]] <- walk(e[[i]])
    head <- e[[1L]]
    if (!is.name(head)) return(e)
    h <- as.character(head)
    if (!(h %in% heads)) return(e)
    normalise_one(e, h, table, call)
  }
  walk(e)
}

as_double <- function(v) if (is.integer(v) && length(v) == 1L) as.double(v) else v

logical_flag <- function(v, what, call) {
  if (is.logical(v) && length(v) == 1L && !is.na(v)) return(v)
  stop(calculus_error(paste0("'", what, "' must be TRUE or FALSE in a call to differentiate"),
                      call))
}

normalise_one <- function(e, h, table, call) {
  if (h %in% c("pmin", "pmax")) {
    args <- as.list(e)[-1L]
    if (!is.null(names(args))) args <- args[names(args) != "na.rm"]
    if (length(args) == 1L) return(args[[1L]])
    acc <- args[[1L]]
    for (a in args[-1L]) acc <- call(h, acc, a)
    return(acc)
  }
  # the built-in rules' own forms, unless a rule of the caller's replaces them
  builtin <- h %in% c("pnorm", "dnorm", "qnorm", "psigamma") &&
    identical(table[[h]]$engine, builtin_rules[[h]]$engine)
  if (is.null(names(e))) {
    # positional arguments: the common case needs no matching
    n <- length(e) - 1L
    if (!builtin && n == length(table[[h]]$args)) return(e)
    if (h == "psigamma" && n <= 2L) {
      # the order as a double, which the engine folds (deriv + 1)
      return(call("psigamma", e[[2L]], if (n == 2L) as_double(e[[3L]]) else 0))
    }
    if (h %in% c("pnorm", "dnorm", "qnorm") && n <= 3L) {
      full <- list(e[[2L]], 0, 1)
      if (n >= 2L) full[[2L]] <- e[[3L]]
      if (n == 3L) full[[3L]] <- e[[4L]]
      return(as.call(c(list(as.name(h)), full)))
    }
  }
  fun <- switch(h, pnorm = stats::pnorm, dnorm = stats::dnorm, qnorm = stats::qnorm,
                psigamma = base::psigamma, {
    f <- function() NULL
    formals(f) <- stats::setNames(rep(list(quote(expr = )), length(table[[h]]$args)),
                                  table[[h]]$args)
    f
  })
  m <- tryCatch(match.call(fun, e), error = function(err) {
    stop(calculus_error(paste0("cannot match the arguments of ", deparse1(e), ": ",
                               conditionMessage(err)), call))
  })
  # a user rule's function: its arguments in the rule's order
  if (!builtin) {
    return(as.call(c(list(as.name(h)), unname(lapply(table[[h]]$args, function(a) m[[a]])))))
  }
  defaults <- formals(fun)
  get <- function(n) if (is.null(m[[n]])) defaults[[n]] else m[[n]]
  if (h == "psigamma") return(call("psigamma", get("x"), as_double(get("deriv"))))
  first <- names(defaults)[1L]
  x <- get(first)
  mean <- get("mean")
  sd <- get("sd")
  if (h == "dnorm") {
    if (logical_flag(get("log"), "log", call)) return(call(".tarn.ldnorm", x, mean, sd))
    return(call("dnorm", x, mean, sd))
  }
  lower <- logical_flag(get("lower.tail"), "lower.tail", call)
  logp <- logical_flag(get("log.p"), "log.p", call)
  if (h == "pnorm") {
    # the upper tail is the lower tail at the point mirrored about the mean,
    # pnorm(-q, -mean, sd): 1 - pnorm(q, mean, sd) loses every digit where
    # pnorm(q) is near 1, and so would its derivatives
    if (!lower) {
      x <- negated(x)
      mean <- negated(mean)
    }
    return(call(if (logp) ".tarn.lpnorm" else "pnorm", x, mean, sd))
  }
  # qnorm
  if (logp) x <- call("exp", x)
  if (!lower) x <- call("-", 1, x)
  call("qnorm", x, mean, sd)
}

# u for -u, a number negated (0 stays 0), a + b for -a - b and a - b for
# -a + b; NULL for anything else.
negation_of <- function(e) {
  if (is.numeric(e) && length(e) == 1L) return(if (e == 0) e else -e)
  if (!is.call(e) || length(e) < 2L) return(NULL)
  h <- e[[1L]]
  if (identical(h, as.name("-")) && length(e) == 2L) return(e[[2L]])
  if ((identical(h, as.name("-")) || identical(h, as.name("+"))) && length(e) == 3L) {
    first <- if (is.call(e[[2L]])) negation_of(e[[2L]])
    if (!is.null(first)) return(call(if (identical(h, as.name("-"))) "+" else "-", first, e[[3L]]))
  }
  NULL
}

# -e, without a double minus: a call of unary minus only where negation_of
# has nothing simpler.
negated <- function(e) {
  n <- negation_of(e)
  if (is.null(n)) call("-", e) else n
}

# Drops trailing arguments equal to R's defaults from the results:
# dnorm(x, 0, 1) -> dnorm(x), pnorm(q, 0, s) stays.  The density is even:
# dnorm(-x, -m, s) -> dnorm(x, m, s), as the mirrored upper tail of pnorm
# leaves it in derivatives (the same number, the argument standardised and
# its sign dropped alike).
default_args <- list(pnorm = list(0, 1), dnorm = list(0, 1), qnorm = list(0, 1))

tidy_defaults <- function(e) {
  if (!is.call(e)) return(e)
  if (length(e) > 1L) for (i in 2:length(e)) e[[i]] <- tidy_defaults(e[[i]])
  h <- e[[1L]]
  if (is.name(h) && as.character(h) %in% names(log_forms) && length(e) == 4L) return(log_call(e))
  if (identical(h, as.name("dnorm")) && length(e) == 4L && is.call(e[[2L]])) {
    x <- negation_of(e[[2L]])
    mean <- negation_of(e[[3L]])
    if (!is.null(x) && !is.null(mean)) {
      e[[2L]] <- x
      e[[3L]] <- mean
    }
  }
  if (is.name(h) && as.character(h) %in% names(default_args) && length(e) == 4L) {
    d <- default_args[[as.character(h)]]
    if (identical(e[[4L]], d[[2L]])) {
      e[[4L]] <- NULL
      if (identical(e[[3L]], d[[1L]])) e[[3L]] <- NULL
    }
  }
  e
}

# The logarithms of the normal functions as R writes them:
# .tarn.lpnorm(q, m, s) -> pnorm(q, m, s, log.p = TRUE), with the upper tail
# back where the argument and mean are both negated, and
# .tarn.ldnorm(x, m, s) -> dnorm(x, m, s, log = TRUE); default arguments
# left out.
log_forms <- list(.tarn.lpnorm = "pnorm", .tarn.ldnorm = "dnorm")

log_call <- function(e) {
  h <- log_forms[[as.character(e[[1L]])]]
  x <- e[[2L]]
  mean <- e[[3L]]
  sd <- e[[4L]]
  upper <- FALSE
  nx <- if (is.call(x)) negation_of(x)
  nm <- negation_of(mean)
  if (!is.null(nx) && !is.null(nm)) {
    # the density is even; the lower tail at -q is the upper tail at q
    x <- nx
    mean <- nm
    upper <- h == "pnorm"
  }
  args <- list(x)
  if (!identical(sd, 1)) {
    args <- c(args, list(mean, sd))
  } else if (!identical(mean, 0)) {
    args <- c(args, list(mean))
  }
  if (upper) args$lower.tail <- FALSE
  if (h == "pnorm") args$log.p <- TRUE else args$log <- TRUE
  as.call(c(list(as.name(h)), args))
}

# ---- one language object ---------------------------------------------------------

# The derivatives of the language object e: list(first = one per wrt, of order
# `order`, second = the Hessian's upper triangle row by row, when asked for).
differentiate <- function(e, wrt, order, hessian, rules, call) {
  table <- rules$table
  names <- all.names(e)
  normalised <- any(names %in% rules$heads)
  if (normalised) {
    e <- normalise_calls(e, table, rules$heads, call)
    names <- all.names(e)
  }
  engine_rules <- if (any(names %in% rules$names)) needed_rules(names, table, rules$names) else list()
  # the compiled routine raises its errors itself, as classed conditions of
  # call, and gives a list of results or the call missing(f)
  out <- .Call(C_derivatives, e, wrt, order, hessian, engine_rules, TRUE, call)
  if (is.call(out)) stop(no_rule_error(as.character(out[[2L]]), call))
  # pnorm, dnorm and qnorm are among the normalised functions
  if (normalised) out <- lapply(out, tidy_defaults)
  n <- length(wrt)
  if (!hessian) return(list(first = out))
  list(first = out[seq_len(n)], second = out[-seq_len(n)])
}

# ---- input kinds ---------------------------------------------------------------

# The parts of expr to differentiate, as language objects, and how to put
# results back into expr's kind.
input_parts <- function(expr, call) {
  if (is.expression(expr)) {
    return(list(parts = as.list(expr), wrap = function(r) as.expression(r),
                vars = function() all.vars(expr)))
  }
  if (inherits(expr, "formula")) {
    rhs <- expr[[length(expr)]]
    return(list(parts = list(rhs), wrap = function(r) {
      expr[[length(expr)]] <- r[[1L]]
      expr
    }, vars = function() all.vars(rhs)))
  }
  if (is.function(expr)) {
    if (is.primitive(expr)) {
      stop(calculus_error("cannot differentiate a primitive function, which has no body", call))
    }
    b <- body(expr)
    # function(x) { x^2 } is function(x) x^2
    while (is.call(b) && identical(b[[1L]], as.name("{")) && length(b) == 2L) b <- b[[2L]]
    if (is.call(b) && identical(b[[1L]], as.name("{"))) {
      stop(calculus_error(paste0("cannot differentiate a function whose body has ",
                                 length(b) - 1L, " statements; give it one expression"), call))
    }
    return(list(parts = list(b), wrap = function(r) {
      body(expr) <- r[[1L]]
      expr
    }, vars = function() names(formals(expr))))
  }
  if (is.character(expr) && !is.object(expr)) {
    parts <- lapply(expr, function(s) parse_one(s, call))
    return(list(parts = parts, wrap = function(r) {
      out <- vapply(r, deparse1, "", collapse = " ")
      names(out) <- names(expr)
      out
    }, vars = function() unique(unlist(lapply(parts, all.vars)))))
  }
  if (is.call(expr) || is.name(expr) ||
      (is.numeric(expr) && length(expr) == 1L && !is.object(expr))) {
    return(list(parts = list(expr), wrap = function(r) r[[1L]], vars = function() all.vars(expr)))
  }
  stop(calculus_error(paste0(
    "cannot differentiate ", describe_object(expr), "; expected a call, a symbol, a number, ",
    "an expression vector, a character string, a formula or a function"), call))
}

parse_one <- function(s, call) {
  if (is.na(s)) stop(calculus_error("cannot differentiate NA_character_", call))
  parsed <- tryCatch(parse(text = s, keep.source = FALSE), error = function(err) {
    stop(calculus_error(paste0("cannot parse \"", s, "\": ", conditionMessage(err)), call))
  })
  if (length(parsed) != 1L) {
    stop(calculus_error(paste0("a string must hold exactly one expression, not ",
                               length(parsed), ": \"", s, "\""), call))
  }
  parsed[[1L]]
}

# The variables of an input, in order of first appearance; pi is R's constant.
default_wrt <- function(input) setdiff(input$vars(), "pi")

check_wrt <- function(wrt, call) {
  if (!is.character(wrt) || anyNA(wrt) || any(!nzchar(wrt))) {
    stop(calculus_error("'wrt' must be a character vector of variable names", call))
  }
  wrt
}

check_order <- function(order, call) {
  if (!is.numeric(order) || length(order) != 1L || is.na(order) || order < 1 ||
      order != round(order)) {
    stop(calculus_error("'order' must be a positive whole number", call))
  }
  as.integer(order)
}

# ---- exported functions ----------------------------------------------------------

derivative <- function(expr, wrt, order = 1, rules = NULL) {
  call <- sys.call()
  if (!missing(wrt) && (is.call(expr) || is.name(expr)) && !inherits(expr, "formula")) {
    # the common case, without the detour through input_parts
    d <- differentiate(expr, check_wrt(wrt, call), check_order(order, call), FALSE,
                       rule_table(rules, call), call)$first
    return(if (length(wrt) == 1L) d[[1L]] else stats::setNames(d, wrt))
  }
  input <- input_parts(expr, call)
  wrt <- if (missing(wrt)) default_wrt(input) else check_wrt(wrt, call)
  order <- check_order(order, call)
  table <- rule_table(rules, call)
  by_wrt <- derivatives_by_wrt(input, wrt, order, table, call)
  if (length(wrt) == 1L) return(by_wrt[[1L]])
  stats::setNames(by_wrt, wrt)
}

gradient <- function(expr, wrt, rules = NULL) {
  call <- sys.call()
  input <- input_parts(expr, call)
  wrt <- if (missing(wrt)) default_wrt(input) else check_wrt(wrt, call)
  table <- rule_table(rules, call)
  gathered(derivatives_by_wrt(input, wrt, 1L, table, call), expr, wrt)
}

# One result per name of wrt, each of the input's kind: the derivatives of
# every part of the input, wrapped back as the input was.
derivatives_by_wrt <- function(input, wrt, order, table, call) {
  per_part <- lapply(input$parts, function(p) differentiate(p, wrt, order, FALSE, table, call)$first)
  lapply(seq_along(wrt), function(i) input$wrap(lapply(per_part, `[[`, i)))
}

# A named list of results; a named character vector for one string.
gathered <- function(results, expr, wrt) {
  if (is.character(expr) && length(expr) == 1L) {
    return(stats::setNames(vapply(results, identity, ""), wrt))
  }
  stats::setNames(results, wrt)
}

hessian <- function(expr, wrt, rules = NULL) {
  call <- sys.call()
  input <- input_parts(expr, call)
  wrt <- if (missing(wrt)) default_wrt(input) else check_wrt(wrt, call)
  table <- rule_table(rules, call)
  n <- length(wrt)
  per_part <- lapply(input$parts, function(p) differentiate(p, wrt, 1L, TRUE, table, call)$second)
  one_string <- is.character(expr) && length(expr) == 1L
  h <- if (one_string) matrix("", n, n) else matrix(list(), n, n)
  k <- 0L
  for (i in seq_len(n)) {
    for (j in i:n) {
      k <- k + 1L
      entry <- input$wrap(lapply(per_part, `[[`, k))
      if (one_string) {
        h[i, j] <- h[j, i] <- entry
      } else {
        h[[i, j]] <- entry
        h[[j, i]] <- entry
      }
    }
  }
  dimnames(h) <- list(wrt, wrt)
  # a matrix of calls prints each entry as R code, not as its type
  if (!one_string) class(h) <- c("tarn_hessian", "matrix", "array")
  h
}

print.tarn_hessian <- function(x, ...) {
  shown <- vapply(unclass(x), function(e) paste(deparse(e), collapse = " "), "")
  dim(shown) <- dim(x)
  dimnames(shown) <- dimnames(x)
  print(shown, quote = FALSE, ...)
  invisible(x)
}

# ---- conditions ----------------------------------------------------------------

calculus_error <- function(message, call, subclass = NULL) {
  structure(class = c(subclass, "tarn_error", "error", "condition"),
            list(message = message, call = call))
}

no_rule_error <- function(fun, call) {
  calculus_error(paste0(
    "no derivative rule for '", fun, "': give one with rules = list(", fun,
    " = list(<argument> = quote(<derivative>), ...)) or register_derivative(\"", fun, "\", ...)"),
    call, "tarn_no_rule")
}
