/*
 * Turns a raise site and an error code into the text a reader sees, in two halves that meet in
 * locatedMessage(). The first half is string parsing: functionName() strips a compiler signature
 * from the right, then walks back over what is left to find where the name begins. The second is
 * PmkError, which keeps its parts as data and joins them on the first what(), caching the result
 * in an atomic pointer that the object owns.
 */
#include "common/diagnostics/PmkError.h"

#include "common/windows/WinErrorHandling.h"

#include <cstdio>

// The result points into `file`, so it lives as long as that string; a path without a separator
// comes back whole.
const char* sourceBaseName(const char* file) {
    const char* base = file;
    for (const char* p = file; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') {
            base = p + 1;
        }
    }
    return base;
}

namespace {

constexpr std::string_view kUnnamedNamespace = "`anonymous-namespace'";

bool isIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The search resumes behind the inserted text, so a replacement containing `from` is not replaced
// again. `from` must not be empty.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Drops trailing blanks and the qualifiers a member function's signature
// ends with.
void dropQualifiers(std::string& text) {
    // Qualifiers can stack, so each drop starts another round: "f() const &" loses "&", then the
    // blank, then "const". A word counts only when no identifier character precedes it.
    for (bool dropped = true; dropped;) {
        dropped = false;
        while (!text.empty() && text.back() == ' ') {
            text.pop_back();
        }
        for (const std::string_view word : {"const", "volatile", "noexcept", "&&", "&"}) {
            if (text.ends_with(word) && (word[0] == '&' || text.size() == word.size() ||
                                         !isIdentifierChar(text[text.size() - word.size() - 1]))) {
                text.resize(text.size() - word.size());
                dropped = true;
                break;
            }
        }
    }
}

// The index of the bracket opening the group that `close` ends.
std::size_t openingOf(const std::string& text, std::size_t close, char open, char shut) {
    // Counts from the right, so nested groups are skipped: for the last bracket of "f(void
    // (*)(int))" the result is 1. `close` must index a `shut` character.
    int depth = 0;
    for (std::size_t i = close + 1; i-- > 0;) {
        if (text[i] == shut) {
            ++depth;
        } else if (text[i] == open && --depth == 0) {
            return i;
        }
    }
    return std::string::npos;
}

// Where "operator" starts in the name that ends `head`, or npos.
std::size_t operatorIn(const std::string& head) {
    // Takes the last whole word, passing over names like "my_operator". The test for 0 keeps `at -
    // 1` from wrapping to npos, which would restart the search at the end.
    for (std::size_t at = head.rfind("operator"); at != std::string::npos;
         at = at == 0 ? std::string::npos : head.rfind("operator", at - 1)) {
        const std::size_t after = at + 8;
        const bool startsWord = at == 0 || head[at - 1] == ':' || head[at - 1] == ' ';
        if (startsWord && (after == head.size() || !isIdentifierChar(head[after]))) {
            return at;
        }
    }
    return std::string::npos;
}

} // namespace

std::string functionName(std::string_view signature) {
    std::string text(signature);
    replaceAll(text, "(anonymous namespace)", kUnnamedNamespace);
    replaceAll(text, "{anonymous}", kUnnamedNamespace);
    if (text.ends_with(']')) {
        const std::size_t with = text.rfind(" [with ");
        if (with != std::string::npos) {
            text.resize(with);
        }
    }
    // Cutting here leaves the enclosing function's own signature, which the steps below parse like
    // any other.
    const std::size_t lambda = text.find("::<lambda");
    if (lambda != std::string::npos) {
        text.resize(lambda);
    }
    dropQualifiers(text);
    if (!text.ends_with(')')) {
        return text;
    }
    const std::size_t parameters = openingOf(text, text.size() - 1, '(', ')');
    if (parameters == std::string::npos) {
        return text;
    }
    std::string head = text.substr(0, parameters);
    // The brackets just removed belonged to the name itself, as in "X::operator()", so they are
    // put back.
    if (head.ends_with("operator") && operatorIn(head) == head.size() - 8) {
        head = text; // "operator()" named without a signature
    } else if (head.ends_with(')') && !head.ends_with("operator()")) {
        // A function returning a pointer to a function: "R (* f(A))(B)".
        const std::size_t declarator = openingOf(head, head.size() - 1, '(', ')');
        if (declarator == std::string::npos) {
            return head;
        }
        // "void (* f(int))(char)" arrives here as "void (* f(int))"; inner is "* f(int)", and the
        // recursion on "f(int)" yields "f".
        std::string inner = head.substr(declarator + 1, head.size() - declarator - 2);
        const std::size_t first = inner.find_first_not_of("*& ");
        return functionName(first == std::string::npos ? std::string_view() : std::string_view(inner).substr(first));
    }
    // Starting the walk at the operator keeps blanks in its name, as in "X::operator bool". Going
    // left, blanks inside brackets don't count, so "int a::B<int, long>::f" is cut after the
    // return type only.
    const std::size_t op = operatorIn(head);
    std::size_t start = op == std::string::npos ? head.size() : op;
    for (int depth = 0; start > 0; --start) {
        const char c = head[start - 1];
        if (c == '>' || c == ')') {
            ++depth;
        } else if (c == '<' || c == '(') {
            --depth;
        } else if (c == ' ' && depth == 0) {
            break;
        }
    }
    std::string name = head.substr(start);
    // Operators are exempt, since the '>' ending "operator>" is no template bracket.
    if (op == std::string::npos && name.ends_with('>')) {
        // The function's own template arguments, which a lambda's enclosing
        // function is given with.
        const std::size_t arguments = openingOf(name, name.size() - 1, '<', '>');
        if (arguments != std::string::npos && arguments > 0) {
            name.resize(arguments);
        }
    }
    return name;
}

std::string locatedMessage(const SourceLocation& where, const char* text) {
    std::string message(sourceBaseName(where.file));
    message += '(';
    message += std::to_string(where.line);
    message += ") at ";
    message += functionName(where.function);
    message += "(): ";
    message += text;
    return message;
}

PmkError::PmkError(const std::string& text, const SourceLocation& where, ErrorCode code, const void* failingFunction,
                   std::uint32_t describedAs)
    : std::runtime_error(text), where_(where), code_(code), failingFunction_(failingFunction),
      describedAs_(code.kind == ErrorKind::Win32 ? code.value : describedAs) {}

// The cached message is left out: each object deletes its own, and a shared pointer would be freed
// twice. The copy composes its own when asked.
PmkError::PmkError(const PmkError& other)
    : std::runtime_error(other), where_(other.where_), code_(other.code_), failingFunction_(other.failingFunction_),
      describedAs_(other.describedAs_) {}

PmkError::~PmkError() { delete message_.load(); }

// The pointer returned is valid only while this object lives.
const char* PmkError::what() const noexcept {
    if (const std::string* made = message_.load(std::memory_order_acquire)) {
        return made->c_str();
    }
    try {
        std::string described = text();
        if (code_.kind == ErrorKind::NtStatus) {
            char hex[32];
            std::snprintf(hex, sizeof(hex), " (NTSTATUS 0x%08lX)", static_cast<unsigned long>(code_.value));
            described += hex;
        }
        if (code_.kind != ErrorKind::None) {
            described = withSystemError(described, failingFunction_, describedAs_);
        }
        auto* made = new std::string(locatedMessage(where_, described.c_str()));
        std::string* first = nullptr;
        // Threads may compose at once, but only the first stores its string. The exchange puts the
        // winner's pointer in `first`, so every caller gets the same text and none is freed while
        // in use.
        if (!message_.compare_exchange_strong(first, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
            delete made; // another thread made it first
            return first->c_str();
        }
        return made->c_str();
    } catch (...) {
        // Nothing was stored, so a later call tries again.
        return text();
    }
}
