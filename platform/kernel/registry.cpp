// The registry tree, its views, key handles, the kernel's Zw registry
// routines and IoOpenDeviceRegistryKey.
//
// One lock guards the tree and the device-key table. Nodes are shared by
// the tree and by open keys, so a key deleted while open stays readable as
// "deleted" until its last Key goes. The lock is never held while the
// object manager runs.
#include <algorithm>
#include <map>
#include <mutex>
#include <new>

#include "registry_private.h"
#include "zx/fault_injection.h"
#include "zx/irql.h"
#include "zx/object.h"

namespace zx::registry {

// The map entry in the parent owns a node, and open Keys share that ownership, so a node can
// outlive its parent. The raw parent pointer is therefore usable just while the node is still in
// the tree; DetachTreeLocked nulls it when the node leaves.
struct Node {
    std::u16string name;    // as created
    Node* parent = nullptr; // null for the root and once deleted
    // Lookups must upcase the name first. Because this is an ordered map, subkeys enumerate in
    // upcased-name order, while Node::name keeps the spelling given at creation.
    std::map<std::u16string, std::shared_ptr<Node>> children;  // by upcased name
    std::vector<Value> values;  // in the order they were first set
    std::u16string className;
    LARGE_INTEGER lastWrite{};
    bool deleted = false;
    bool isVolatile = false;
};

// Lets the free functions below reach the node and view inside a Key. Make shares ownership of the
// node, so the new Key keeps it alive.
struct Access {
    static const std::shared_ptr<Node>& NodeOf(const Key& key) { return key.node_; }
    static Key Make(std::shared_ptr<Node> node, View view) {
        Key key;
        key.node_ = std::move(node);
        key.view_ = view;
        return key;
    }
};

namespace {

using Components = std::vector<std::u16string>;

// Applies to one path component, not the whole path: SplitRelative accepts 255 characters and
// refuses 256.
constexpr size_t kMaximumKeyNameLength = 255;  // characters, as Windows limits a key name

struct State {
    std::mutex lock;
    std::shared_ptr<Node> root;  // "\Registry"
    // Device key path first, driver key path second. Paths are stored rather than nodes, so they
    // are resolved afresh when a device key is opened.
    std::map<PDEVICE_OBJECT, std::pair<std::u16string, std::u16string>> deviceKeys;
};

// The state is allocated once, on first use, and deliberately has no destructor call, so Keys and
// handles released during static destruction can still reach the lock.
State& S() {
    static State* state = new State;
    return *state;
}

// Works one UTF-16 unit at a time, so the length does not change. Map keys and name comparisons
// both go through it, which is what makes lookups case-insensitive.
std::u16string Upcase(const std::u16string& s) {
    std::u16string u(s);
    for (auto& c : u) c = static_cast<char16_t>(RtlUpcaseUnicodeChar(static_cast<WCHAR>(c)));
    return u;
}

bool SameName(const std::u16string& a, const char16_t* b) { return Upcase(a) == Upcase(b); }

LARGE_INTEGER Now() {
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return t;
}

// The lock must be held and the parent must have no child of this name: the assignment into the
// map would replace it without marking it deleted. Callers may keep just the raw pointer of the
// result, since the parent's map owns the node.
std::shared_ptr<Node> NewChildLocked(Node* parent, const std::u16string& name, bool isVolatile, LARGE_INTEGER now) {
    auto node = std::make_shared<Node>();
    node->name = name;
    node->parent = parent;
    node->isVolatile = isVolatile;
    node->lastWrite = now;
    parent->children[Upcase(name)] = node;
    // Gaining a subkey counts as a write to the parent, just as losing one does in DeleteKey and
    // DeleteTree.
    parent->lastWrite = now;
    return node;
}

// Marks the subtree deleted, children first, and detaches it.
void DetachTreeLocked(Node* node) {
    // Children are marked before clear() drops the tree's references to them, so one that an open
    // Key still holds reads as deleted and has no dangling parent. The caller must keep the node
    // passed in alive and must itself remove it from its parent's map.
    for (auto& [key, child] : node->children) DetachTreeLocked(child.get());
    node->children.clear();
    node->values.clear();
    node->deleted = true;
    node->parent = nullptr;
}

// The keys every installation has; tests build on them.
void BuildSkeletonLocked() {
    State& s = S();
    LARGE_INTEGER now = Now();
    s.root = std::make_shared<Node>();
    s.root->name = u"Registry";
    s.root->lastWrite = now;
    Node* machine = NewChildLocked(s.root.get(), u"Machine", false, now).get();
    Node* software = NewChildLocked(machine, u"SOFTWARE", false, now).get();
    Node* classes = NewChildLocked(software, u"Classes", false, now).get();
    NewChildLocked(classes, u"CLSID", false, now);
    // This is where MapComponents sends the 32-bit view of SOFTWARE\Classes\CLSID; the next line
    // makes the target for other redirected SOFTWARE keys.
    NewChildLocked(NewChildLocked(classes, u"Wow6432Node", false, now).get(), u"CLSID", false, now);
    NewChildLocked(software, u"Wow6432Node", false, now);
    Node* system = NewChildLocked(machine, u"SYSTEM", false, now).get();
    Node* controlSet = NewChildLocked(system, u"CurrentControlSet", false, now).get();
    for (const char16_t* name : {u"Control", u"Enum", u"Services"}) NewChildLocked(controlSet, name, false, now);
}

// Builds the tree on first use. WalkLocked reads S().root directly, so this has to run under the
// same lock before it.
Node* RootLocked() {
    if (!S().root) BuildSkeletonLocked();
    return S().root.get();
}

// Components below "\Registry" of a node.
Components ComponentsOfLocked(const Node* node) {
    // Climbs from the node and inserts each name at the front, stopping at the root, whose own
    // name is left out. A deleted node has no parent and would look like the root here, so callers
    // test deleted first.
    Components out;
    for (; node && node->parent; node = node->parent) out.insert(out.begin(), node->name);
    return out;
}

// Appends to out, which may already hold the parent's components. An empty path adds nothing and
// succeeds, so opening an empty subkey name reopens the parent. On failure, out may hold the
// components read so far.
NTSTATUS SplitRelative(const std::u16string& path, Components* out) {
    if (path.empty()) return STATUS_SUCCESS;
    size_t pos = 0;
    for (;;) {
        size_t end = path.find(u'\\', pos);
        if (end == std::u16string::npos) end = path.size();
        std::u16string c = path.substr(pos, end - pos);
        // A leading, trailing or doubled backslash shows up here as an empty component. For "A\",
        // the first pass takes "A" and sets pos to 2, the string's size; the second takes an empty
        // substring and fails.
        if (c.empty() || c.size() > kMaximumKeyNameLength) return STATUS_OBJECT_NAME_INVALID;
        out->push_back(std::move(c));
        if (end == path.size()) return STATUS_SUCCESS;
        pos = end + 1;
    }
}

// "\Registry\Machine\X" -> {Machine, X}.
NTSTATUS SplitAbsolute(const std::u16string& path, Components* out) {
    if (path.empty() || path[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    Components all;
    NTSTATUS status = SplitRelative(path.substr(1), &all);
    if (!NT_SUCCESS(status)) return status;
    if (all.empty() || !SameName(all[0], u"Registry")) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Replaces out rather than appending. "\Registry" alone leaves it empty, which WalkLocked
    // resolves to the root.
    out->assign(all.begin() + 1, all.end());
    return STATUS_SUCCESS;
}

bool IsOneOf(const std::u16string& name, std::initializer_list<const char16_t*> names) {
    for (const char16_t* n : names)
        if (SameName(name, n)) return true;
    return false;
}

// The 32-bit view's redirection, then the one link of the layout:
// SOFTWARE\Wow6432Node\Classes is SOFTWARE\Classes\Wow6432Node.
void MapComponents(Components* c, View view) {
    // The size test comes first, so the indexing below stays in range. SOFTWARE itself has two
    // components and is left alone in both views; redirection starts with the key under it.
    bool underSoftware = c->size() >= 3 && SameName((*c)[0], u"Machine") && SameName((*c)[1], u"SOFTWARE");
    if (!underSoftware) return;
    // In the 32-bit view Machine\SOFTWARE\Acme becomes Machine\SOFTWARE\Wow6432Node\Acme, and
    // Machine\SOFTWARE\Classes\CLSID\X becomes Machine\SOFTWARE\Classes\Wow6432Node\CLSID\X.
    // Mapping a mapped path changes nothing more, which matters because a relative open maps its
    // parent's components again.
    if (view == View::Wow32) {
        const std::u16string& top = (*c)[2];
        if (SameName(top, u"Classes")) {
            if (c->size() >= 4 &&
                IsOneOf((*c)[3], {u"CLSID", u"Interface", u"DirectShow", u"Media Type", u"MediaFoundation"}))
                c->insert(c->begin() + 3, u"Wow6432Node");
        } else if (!IsOneOf(top, {u"Wow6432Node", u"Clients", u"Policies", u"RegisteredApplications"})) {
            // The insertion may move the vector's elements, so the reference top must not be used
            // after it.
            c->insert(c->begin() + 2, u"Wow6432Node");
        }
    }
    // Applies to both views, so the two spellings reach one node: SOFTWARE\Wow6432Node\Classes\X
    // becomes SOFTWARE\Classes\Wow6432Node\X. The swap keeps the component count.
    if (c->size() >= 4 && SameName((*c)[2], u"Wow6432Node") && SameName((*c)[3], u"Classes")) {
        (*c)[2] = u"Classes";
        (*c)[3] = u"Wow6432Node";
    }
}

// The inverse of SplitAbsolute. No components give "\Registry", and the prefix comes out in this
// spelling whatever the caller typed.
std::u16string JoinKernelPath(const Components& c) {
    std::u16string path = u"\\Registry";
    for (const auto& name : c) path += u"\\" + name;
    return path;
}

struct WalkResult {
    std::shared_ptr<Node> node;
    // True when the last component was made by this walk; creating a missing intermediate key
    // always leads to this too, as the components after it are missing as well.
    bool created = false;
};

// Follows the components from the root, creating missing ones if asked. Both refusals can strike
// only at the first missing component, since keys made here share options.isVolatile, so a failed
// walk leaves no partly built path behind.
NTSTATUS WalkLocked(const Components& c, bool create, const CreateOptions& options, WalkResult* result) {
    std::shared_ptr<Node> current = S().root;
    LARGE_INTEGER now{};
    // One timestamp serves the whole walk, so keys created together carry the same write time.
    if (create) now = Now();
    result->created = false;
    for (size_t i = 0; i < c.size(); i++) {
        auto it = current->children.find(Upcase(c[i]));
        if (it != current->children.end()) {
            current = it->second;
            continue;
        }
        bool last = i + 1 == c.size();
        // Without createPath just the last component may be missing. Creating A\B\C when B is
        // absent fails at B, with nothing added.
        if (!create || (!last && !options.createPath)) return STATUS_OBJECT_NAME_NOT_FOUND;
        // A stable key may not sit below a volatile one. The reverse, a volatile key under a
        // stable parent, is allowed.
        if (current->isVolatile && !options.isVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;
        current = NewChildLocked(current.get(), c[i], options.isVolatile, now);
        if (last) result->created = true;
    }
    result->node = current;
    return STATUS_SUCCESS;
}

// Resolves an open or create: the parent's components (or none for an
// absolute path) and the path's, mapped through the view.
NTSTATUS OpenLocked(const Node* parent, const std::u16string& path, bool absolute, View view, bool create,
                    const CreateOptions& options, Key* key, ULONG* disposition) {
    // The parent's full path is put in front before mapping because redirection depends on the
    // whole path: "Acme" relative to a 32-bit key on Machine\SOFTWARE is redirected, though "Acme"
    // alone shows no sign of it.
    Components c;
    if (parent) {
        if (parent->deleted) return STATUS_KEY_DELETED;
        c = ComponentsOfLocked(parent);
    }
    NTSTATUS status = absolute ? SplitAbsolute(path, &c) : SplitRelative(path, &c);
    if (!NT_SUCCESS(status)) return status;
    MapComponents(&c, view);
    WalkResult result;
    status = WalkLocked(c, create, options, &result);
    if (!NT_SUCCESS(status)) return status;
    *key = Access::Make(result.node, view);
    // Reached on success alone, so a failed call leaves the caller's disposition as it was.
    if (disposition) *disposition = result.created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

NTSTATUS Open(const Key* parent, const std::u16string& path, View view, bool create, const CreateOptions& options,
              Key* key, ULONG* disposition, bool faultable) {
    // The result may be written over the parent (OpenKey(k, name, &k)).
    const Key from = parent ? *parent : Key();
    *key = Key();
    // The caller's key was cleared above, so an injected failure hands back a closed Key, as real
    // ones do. Callers that pass faultable as false either must not be failed by injection or have
    // already asked ShouldFail themselves.
    if (faultable && zx::faults::ShouldFail(zx::faults::Kind::RegistryOpen)) return STATUS_INSUFFICIENT_RESOURCES;
    if (parent && !from.IsOpen()) return STATUS_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(S().lock);
    // The root must exist before OpenLocked walks from it, and it is gone until the first open or
    // ResetForTest.
    RootLocked();
    const Node* parentNode = parent ? Access::NodeOf(from).get() : nullptr;
    // A relative open takes the parent's view and ignores the view argument. Having no parent is
    // what makes the path absolute.
    return OpenLocked(parentNode, path, parent == nullptr, parent ? from.GetView() : view, create, options, key,
                      disposition);
}

std::u16string RootPath(Root root) {
    return root == Root::LocalMachine ? u"\\Registry\\Machine" : u"\\Registry\\Machine\\SOFTWARE\\Classes";
}

// An empty subkey must not add a backslash: the trailing separator would make SplitRelative reject
// the path.
std::u16string RootedPath(Root root, const std::u16string& subKey) {
    return subKey.empty() ? RootPath(root) : RootPath(root) + u"\\" + subKey;
}

// Scans linearly, ignoring case. The pointer goes into the node's vector, so it is good while the
// lock is held and until a value is added or erased.
Value* FindValueLocked(Node* node, const std::u16string& name) {
    std::u16string key = Upcase(name);
    for (auto& v : node->values)
        if (Upcase(v.name) == key) return &v;
    return nullptr;
}

// A live node of an open key, or the status to fail with.
NTSTATUS LiveNode(const Key& key, Node** node) {
    if (!key.IsOpen()) return STATUS_INVALID_HANDLE;
    *node = Access::NodeOf(key).get();
    return (*node)->deleted ? STATUS_KEY_DELETED : STATUS_SUCCESS;
}

}  // namespace

// Gives the place in the tree after mapping, not the path that was asked for: a 32-bit open of
// \Registry\Machine\SOFTWARE\Acme reports \Registry\Machine\SOFTWARE\Wow6432Node\Acme. Closed and
// deleted keys both give an empty string.
std::u16string Key::Path() const {
    if (!node_) return {};
    std::lock_guard<std::mutex> guard(S().lock);
    if (node_->deleted) return {};
    return JoinKernelPath(ComponentsOfLocked(node_.get()));
}

bool Key::IsDeleted() const {
    // A Key that was never opened is not deleted, so false does not mean the key is usable.
    if (!node_) return false;
    std::lock_guard<std::mutex> guard(S().lock);
    return node_->deleted;
}

// Computes on the text alone: it neither takes the lock nor checks that the key exists. A path
// that does not parse comes back unchanged.
std::u16string Redirect(const std::u16string& kernelPath, View view) {
    Components c;
    if (!NT_SUCCESS(SplitAbsolute(kernelPath, &c))) return kernelPath;
    MapComponents(&c, view);
    return JoinKernelPath(c);
}

std::u16string KernelPath(Root root, const std::u16string& subKey, View view) {
    return Redirect(RootedPath(root, subKey), view);
}

// The OpenKey and CreateKey overloads differ in how they name the key and then share Open. They
// pass faultable as true, so an injected RegistryOpen fault can fail them.
NTSTATUS OpenKey(const std::u16string& kernelPath, View view, Key* key) {
    return Open(nullptr, kernelPath, view, false, {}, key, nullptr, true);
}

NTSTATUS OpenKey(Root root, const std::u16string& subKey, View view, Key* key) {
    return Open(nullptr, RootedPath(root, subKey), view, false, {}, key, nullptr, true);
}

NTSTATUS OpenKey(const Key& parent, const std::u16string& subKey, Key* key) {
    return Open(&parent, subKey, parent.GetView(), false, {}, key, nullptr, true);
}

NTSTATUS CreateKey(const std::u16string& kernelPath, View view, Key* key, ULONG* disposition, CreateOptions options) {
    return Open(nullptr, kernelPath, view, true, options, key, disposition, true);
}

NTSTATUS CreateKey(Root root, const std::u16string& subKey, View view, Key* key, ULONG* disposition,
                   CreateOptions options) {
    return Open(nullptr, RootedPath(root, subKey), view, true, options, key, disposition, true);
}

NTSTATUS CreateKey(const Key& parent, const std::u16string& subKey, Key* key, ULONG* disposition,
                   CreateOptions options) {
    return Open(&parent, subKey, parent.GetView(), true, options, key, disposition, true);
}

// Intended for setup: it uses the 64-bit view and does not consult fault injection, so a test can
// arm a fault without its own preparation tripping it.
NTSTATUS PrepareKey(const std::u16string& kernelPath, Key* key) { return detail::OpenUnfaulted(kernelPath, true, key); }

NTSTATUS DeleteKey(const Key& key) {
    std::lock_guard<std::mutex> guard(S().lock);
    Node* node;
    NTSTATUS status = LiveNode(key, &node);
    if (!NT_SUCCESS(status)) return status;
    // The root and the machine hive's root cannot go; neither can a key
    // with subkeys (callers delete deepest first).
    if (!node->parent || !node->parent->parent || !node->children.empty()) return STATUS_CANNOT_DELETE;
    Node* parent = node->parent;
    // Erase from the map before detaching, because DetachTreeLocked clears the parent pointer. The
    // erase drops the tree's reference; the caller's Key keeps the node alive for the calls that
    // follow.
    parent->children.erase(Upcase(node->name));
    parent->lastWrite = Now();
    DetachTreeLocked(node);
    return STATUS_SUCCESS;
}

NTSTATUS DeleteTree(const std::u16string& kernelPath) {
    Key key;
    // Done before taking the lock, since Open takes the same non-recursive mutex and would
    // deadlock. Another thread can delete the key in between, hence the second look at deleted
    // below.
    NTSTATUS status = detail::OpenUnfaulted(kernelPath, false, &key);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::mutex> guard(S().lock);
    Node* node = Access::NodeOf(key).get();
    if (node->deleted) return STATUS_KEY_DELETED;
    if (!node->parent || !node->parent->parent) return STATUS_CANNOT_DELETE;
    Node* parent = node->parent;
    parent->children.erase(Upcase(node->name));
    parent->lastWrite = Now();
    // The local key is now what holds the node. It is declared before guard, so it is released
    // after the lock is.
    DetachTreeLocked(node);
    return STATUS_SUCCESS;
}

// Indexes are positions in the current map, not stable ids. Deleting subkey 0 moves the next one
// to 0, so a loop that deletes as it goes should keep asking for index 0 or work from the end.
NTSTATUS EnumerateSubKey(const Key& key, ULONG index, std::u16string* name) {
    std::lock_guard<std::mutex> guard(S().lock);
    Node* node;
    NTSTATUS status = LiveNode(key, &node);
    if (!NT_SUCCESS(status)) return status;
    if (index >= node->children.size()) return STATUS_NO_MORE_ENTRIES;
    *name = std::next(node->children.begin(), index)->second->name;
    return STATUS_SUCCESS;
}

// Values come in the order they were first set; overwriting one does not move it. The value is
// copied out under the lock, so later writes do not affect the caller's copy.
NTSTATUS EnumerateValue(const Key& key, ULONG index, Value* value) {
    std::lock_guard<std::mutex> guard(S().lock);
    Node* node;
    NTSTATUS status = LiveNode(key, &node);
    if (!NT_SUCCESS(status)) return status;
    if (index >= node->values.size()) return STATUS_NO_MORE_ENTRIES;
    *value = node->values[index];
    return STATUS_SUCCESS;
}

size_t SubKeyCount(const Key& key) {
    std::lock_guard<std::mutex> guard(S().lock);
    Node* node;
    // Zero also stands for a closed or deleted key, so it does not prove that a live key is empty.
    return NT_SUCCESS(LiveNode(key, &node)) ? node->children.size() : 0;
}

size_t ValueCount(const Key& key) {
    std::lock_guard<std::mutex> guard(S().lock);
    Node* node;
    return NT_SUCCESS(LiveNode(key, &node)) ? node->values.size() : 0;
}

NTSTATUS SetValue(const Key& key, const std::u16string& name, ULONG type, const void* data, size_t size) {
    // A null pointer is accepted with size 0, which stores an empty value.
    if (size && !data) return STATUS_INVALID_PARAMETER;
    LARGE_INTEGER now = Now();
    std::lock_guard<std::mutex> guard(S().lock);
    Node* node;
    NTSTATUS status = LiveNode(key, &node);
    if (!NT_SUCCESS(status)) return status;
    const auto* bytes = static_cast<const uint8_t*>(data);
    Value* v = FindValueLocked(node, name);
    if (!v) {
        // A new value takes the caller's spelling of the name. An existing one keeps its old
        // spelling, because just its type and data are replaced below.
        node->values.push_back(Value{name, type, {}});
        v = &node->values.back();
    }
    v->type = type;
    v->data.assign(bytes, bytes + size);
    node->lastWrite = now;
    return STATUS_SUCCESS;
}

NTSTATUS SetString(const Key& key, const std::u16string& name, const std::u16string& text, ULONG type) {
    // The terminator is stored as part of the data, as registry strings conventionally have it:
    // "ab" takes (2 + 1) * 2 = 6 bytes.
    return SetValue(key, name, type, text.c_str(), (text.size() + 1) * sizeof(char16_t));
}

NTSTATUS SetDword(const Key& key, const std::u16string& name, ULONG value) {
    return SetValue(key, name, REG_DWORD, &value, sizeof(value));
}

// Copies the whole value while the lock is held. On failure the caller's value is left untouched.
NTSTATUS QueryValue(const Key& key, const std::u16string& name, Value* value) {
    std::lock_guard<std::mutex> guard(S().lock);
    Node* node;
    NTSTATUS status = LiveNode(key, &node);
    if (!NT_SUCCESS(status)) return status;
    Value* v = FindValueLocked(node, name);
    if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
    *value = *v;
    return STATUS_SUCCESS;
}

NTSTATUS DeleteValue(const Key& key, const std::u16string& name) {
    LARGE_INTEGER now = Now();
    std::lock_guard<std::mutex> guard(S().lock);
    Node* node;
    NTSTATUS status = LiveNode(key, &node);
    if (!NT_SUCCESS(status)) return status;
    std::u16string upcased = Upcase(name);
    for (auto it = node->values.begin(); it != node->values.end(); ++it) {
        if (Upcase(it->name) == upcased) {
            // Later values move down one index. The loop must end here, as erase invalidates the
            // iterator.
            node->values.erase(it);
            node->lastWrite = now;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// Key handles

namespace {

// The body of a key handle's object. Its Key shares the node, so a handle to a deleted key stays
// readable as deleted instead of dangling.
struct KeyObject {
    Key key;
};

// Undoes the placement new in InsertKeyHandle by running the destructor; it does not free the
// body's memory.
void DeleteKeyObject(void* body) { static_cast<KeyObject*>(body)->~KeyObject(); }

_OBJECT_TYPE g_keyType{"Key", &DeleteKeyObject};

}  // namespace

// Replaces generic rights with the specific key rights. MAXIMUM_ALLOWED is treated like
// GENERIC_ALL. For example, GENERIC_READ | KEY_SET_VALUE gives KEY_READ | KEY_SET_VALUE.
// InsertKeyHandle and KeyFromHandle both use it, so granted and requested rights compare in the
// same terms.
ACCESS_MASK MapKeyAccess(ACCESS_MASK access) {
    ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (access & GENERIC_READ) mapped |= KEY_READ;
    if (access & GENERIC_WRITE) mapped |= KEY_WRITE;
    if (access & GENERIC_EXECUTE) mapped |= KEY_EXECUTE;
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= KEY_ALL_ACCESS;
    // The view flags choose a view at open time; they are not rights.
    return mapped & ~KEY_WOW64_RES;
}

NTSTATUS InsertKeyHandle(const Key& key, ACCESS_MASK desiredAccess, bool kernelHandle, HANDLE* handle) {
    if (!key.IsOpen()) return STATUS_INVALID_PARAMETER;
    void* body = zx::ob::CreateObject(&g_keyType, sizeof(KeyObject));
    if (!body) return STATUS_INSUFFICIENT_RESOURCES;
    // CreateObject returns a raw body. The Key has to be constructed before any dereference,
    // because the type's delete routine runs its destructor.
    new (body) KeyObject{key};
    NTSTATUS status = zx::ob::InsertHandle(body, MapKeyAccess(desiredAccess), kernelHandle, handle);
    // Drops the creation reference on both outcomes: after a successful insert the handle keeps
    // the object, and after a failed one nothing is left to hold it. The registry lock must not be
    // held here, as the key may be destroyed.
    zx::ob::Dereference(body);
    return status;
}

NTSTATUS KeyFromHandle(HANDLE handle, ACCESS_MASK desiredAccess, KPROCESSOR_MODE mode, Key* key) {
    void* body;
    ACCESS_MASK granted = 0;
    NTSTATUS status = zx::ob::ReferenceByHandle(handle, &g_keyType, mode, &body, &granted);
    if (!NT_SUCCESS(status)) return status;
    desiredAccess = MapKeyAccess(desiredAccess);
    // Rights are enforced for user-mode callers alone; KernelMode gets the key whatever the handle
    // was granted. The Key is copied out before the dereference, so it stays usable even if the
    // handle is closed meanwhile.
    if (mode != KernelMode && (granted & desiredAccess) != desiredAccess) status = STATUS_ACCESS_DENIED;
    else *key = static_cast<KeyObject*>(body)->key;
    zx::ob::Dereference(body);
    return status;
}

// ---------------------------------------------------------------------------
// Devices

void AssignDeviceKeys(PDEVICE_OBJECT pdo, const std::u16string& deviceKeyPath, const std::u16string& driverKeyPath) {
    Key key;
    // The two opens are made for their effect on the tree, so the same Key is reused. They come
    // before the lock because Open takes it.
    detail::OpenUnfaulted(deviceKeyPath, true, &key);
    detail::OpenUnfaulted(driverKeyPath, true, &key);
    std::lock_guard<std::mutex> guard(S().lock);
    // Assigning again for the same device replaces its earlier pair of paths.
    S().deviceKeys[pdo] = {deviceKeyPath, driverKeyPath};
}

void ForgetDeviceKeys(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> guard(S().lock);
    // Removes the association and leaves the keys themselves in the tree. An unknown device is
    // ignored.
    S().deviceKeys.erase(pdo);
}

void ResetForTest() {
    std::lock_guard<std::mutex> guard(S().lock);
    // Detaching first makes Keys and handles left over from before the reset report a deleted key,
    // rather than keep working on a tree nobody else can see.
    if (S().root) DetachTreeLocked(S().root.get());
    S().root.reset();
    S().deviceKeys.clear();
    BuildSkeletonLocked();
}

namespace detail {

NTSTATUS OpenUnfaulted(const std::u16string& kernelPath, bool create, Key* key) {
    return Open(nullptr, kernelPath, View::Native64, create, {}, key, nullptr, false);
}

bool IsVolatile(const Key& key) {
    std::lock_guard<std::mutex> guard(S().lock);
    // A deleted key still answers with the flag it was created with; a closed one gives false.
    return key.IsOpen() && Access::NodeOf(key)->isVolatile;
}

}  // namespace detail

namespace {

// Fills one of the value information records. The fixed header must fit
// (else nothing is written, STATUS_BUFFER_TOO_SMALL); then the header is
// written and as much of the name and data as fits, with
// STATUS_BUFFER_OVERFLOW when not all of it did. ResultLength is always the
// full size.
NTSTATUS FillValueInformation(const Value& v, KEY_VALUE_INFORMATION_CLASS infoClass, void* buffer, ULONG length,
                              PULONG resultLength) {
    const ULONG nameLength = ULONG(v.name.size() * sizeof(WCHAR));
    const ULONG dataLength = ULONG(v.data.size());
    // header is the smallest buffer accepted, and size is the complete record. The offsets stay 0
    // for a part the chosen class does not carry.
    ULONG header, nameOffset = 0, dataOffset = 0, size;
    bool withName = false, withData = false;
    switch (infoClass) {
    case KeyValueBasicInformation:
        header = nameOffset = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        size = header + nameLength;
        withName = true;
        break;
    case KeyValueFullInformation:
        // With a 20-byte header and the name "abc" (6 bytes), the name ends at 26 and the data
        // starts at (26 + 3) & ~3 = 28. Four bytes of data then make the size 32.
        header = nameOffset = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        // The data starts at the next ULONG boundary after the name.
        dataOffset = (header + nameLength + sizeof(ULONG) - 1) & ~ULONG(sizeof(ULONG) - 1);
        size = dataOffset + dataLength;
        withName = withData = true;
        break;
    case KeyValuePartialInformation:
        header = dataOffset = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        size = header + dataLength;
        withData = true;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    *resultLength = size;
    // The full size has already been reported, so a caller can pass a null buffer or length 0 to
    // learn how much to allocate.
    if (length < header || !buffer) return STATUS_BUFFER_TOO_SMALL;

    auto* out = static_cast<uint8_t*>(buffer);
    // The fixed part of these records is a run of ULONGs, so it is assembled here in field order
    // and copied at once. The leading 0 is the title index.
    ULONG fields[5] = {};
    ULONG fieldCount = 0;
    switch (infoClass) {
    case KeyValueBasicInformation:
        fields[0] = 0, fields[1] = v.type, fields[2] = nameLength, fieldCount = 3;
        break;
    case KeyValueFullInformation:
        fields[0] = 0, fields[1] = v.type, fields[2] = dataOffset, fields[3] = dataLength, fields[4] = nameLength;
        fieldCount = 5;
        break;
    default:
        // Just the partial class can get here, as the first switch turned away unknown ones.
        fields[0] = 0, fields[1] = v.type, fields[2] = dataLength, fieldCount = 3;
        break;
    }
    memcpy(out, fields, fieldCount * sizeof(ULONG));
    auto copyPart = [&](ULONG offset, const void* from, ULONG count) {
        // Without this test length - offset would wrap around and the copy would run past the
        // buffer. With length 24 and the 32-byte record above, the name at 20 gets 4 of its 6
        // bytes, and the padding and data are skipped.
        if (offset >= length) return;
        memcpy(out + offset, from, std::min<ULONG>(count, length - offset));
    };
    if (withName) copyPart(nameOffset, v.name.data(), nameLength);
    if (withName && withData) {
        // Zeroes the gap between name and data, 2 bytes in the example above, so the caller does
        // not find old buffer contents there.
        static const uint8_t zeros[sizeof(ULONG)] = {};
        copyPart(nameOffset + nameLength, zeros, dataOffset - nameOffset - nameLength);
    }
    if (withData) copyPart(dataOffset, v.data.data(), dataLength);
    return length < size ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

std::u16string ToU16(const UNICODE_STRING* s) {
    if (!s || !s->Buffer) return {};
    // Length counts bytes and need not be followed by a terminator, so it is halved and passed
    // explicitly. A null string or buffer becomes an empty name.
    return std::u16string(reinterpret_cast<const char16_t*>(s->Buffer), s->Length / sizeof(WCHAR));
}

// ZwOpenKey and ZwCreateKey: the name is absolute, or relative to the key
// of RootDirectory.
NTSTATUS OpenForKernel(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES oa, bool create,
                       const CreateOptions& options, const std::u16string& className, PULONG disposition) {
    if (!keyHandle || !oa) return STATUS_INVALID_PARAMETER;
    *keyHandle = nullptr;
    // Asked once here; Open is then called as not faultable, so one kernel call does not count
    // twice against the fault settings.
    if (zx::faults::ShouldFail(zx::faults::Kind::RegistryOpen)) return STATUS_INSUFFICIENT_RESOURCES;
    std::u16string name = ToU16(oa->ObjectName);
    Key parent;
    if (oa->RootDirectory) {
        NTSTATUS status = KeyFromHandle(oa->RootDirectory, 0, KernelMode, &parent);
        if (!NT_SUCCESS(status)) return status;
        // A name relative to RootDirectory must not start with a backslash.
        if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    Key key;
    ULONG disp = 0;
    // The 64-bit view applies to absolute names. With a RootDirectory, the view of that handle's
    // key is used instead.
    NTSTATUS status = Open(parent.IsOpen() ? &parent : nullptr, name, View::Native64, create, options, &key, &disp,
                           false);
    if (!NT_SUCCESS(status)) return status;
    // The class is recorded when the key is made; opening an existing key does not change it. Open
    // has released the lock by now, so it is taken again for the write.
    if (create && disp == REG_CREATED_NEW_KEY && !className.empty()) {
        std::lock_guard<std::mutex> guard(S().lock);
        Access::NodeOf(key)->className = className;
    }
    status = InsertKeyHandle(key, access, (oa->Attributes & OBJ_KERNEL_HANDLE) != 0, keyHandle);
    // Reported after the handle exists, so a failed call does not write it.
    if (NT_SUCCESS(status) && disposition) *disposition = disp;
    return status;
}

}  // namespace

}  // namespace zx::registry

// ---------------------------------------------------------------------------
// The documented routines

using namespace zx::registry;

EXTERN_C NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
    // The IRQL check comes before any argument is touched, here and in the routines below.
    if (!zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey")) return STATUS_UNSUCCESSFUL;
    return OpenForKernel(KeyHandle, DesiredAccess, ObjectAttributes, false, {}, {}, nullptr);
}

EXTERN_C NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                    ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions,
                                    PULONG Disposition) {
    UNREFERENCED_PARAMETER(TitleIndex);
    if (!zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwCreateKey")) return STATUS_UNSUCCESSFUL;
    // The qualified name is needed because the parameter CreateOptions hides the type.
    zx::registry::CreateOptions options;
    options.createPath = false;  // as on Windows: the parent must exist
    // The volatile bit is the one option that has an effect; the others are ignored.
    options.isVolatile = (CreateOptions & REG_OPTION_VOLATILE) != 0;
    return OpenForKernel(KeyHandle, DesiredAccess, ObjectAttributes, true, options, ToU16(Class), Disposition);
}

EXTERN_C NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle) {
    if (!zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwDeleteKey")) return STATUS_UNSUCCESSFUL;
    Key key;
    NTSTATUS status = KeyFromHandle(KeyHandle, DELETE, KernelMode, &key);
    // Deleting does not close the handle. Later calls through it fail with STATUS_KEY_DELETED
    // until the caller closes it.
    return NT_SUCCESS(status) ? DeleteKey(key) : status;
}

EXTERN_C NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    if (!zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey")) return STATUS_UNSUCCESSFUL;
    if (!ResultLength) return STATUS_INVALID_PARAMETER;
    Key key;
    NTSTATUS status = KeyFromHandle(KeyHandle, KEY_QUERY_VALUE, KernelMode, &key);
    if (!NT_SUCCESS(status)) return status;
    Value value;
    // The value is copied out here, so the record is built from a private copy without the lock.
    status = QueryValue(key, ToU16(ValueName), &value);
    if (!NT_SUCCESS(status)) return status;
    return FillValueInformation(value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

EXTERN_C NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                                            KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                            PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    if (!zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwEnumerateValueKey")) return STATUS_UNSUCCESSFUL;
    if (!ResultLength) return STATUS_INVALID_PARAMETER;
    Key key;
    NTSTATUS status = KeyFromHandle(KeyHandle, KEY_QUERY_VALUE, KernelMode, &key);
    if (!NT_SUCCESS(status)) return status;
    Value value;
    // Past the last value this returns STATUS_NO_MORE_ENTRIES, which ends a caller's loop, and
    // ResultLength is not written.
    status = EnumerateValue(key, Index, &value);
    if (!NT_SUCCESS(status)) return status;
    return FillValueInformation(value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

EXTERN_C NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                       PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
    if (!zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwEnumerateKey")) return STATUS_UNSUCCESSFUL;
    if (!ResultLength) return STATUS_INVALID_PARAMETER;
    if (KeyInformationClass != KeyBasicInformation) return STATUS_INVALID_PARAMETER;
    Key key;
    NTSTATUS status = KeyFromHandle(KeyHandle, KEY_ENUMERATE_SUB_KEYS, KernelMode, &key);
    if (!NT_SUCCESS(status)) return status;
    std::u16string name;
    status = EnumerateSubKey(key, Index, &name);
    if (!NT_SUCCESS(status)) return status;
    Key child;
    // The child is opened to read its write time. The lock is released between the enumeration and
    // this open, so a child deleted in that gap makes the call fail rather than return a stale
    // record.
    status = Open(&key, name, key.GetView(), false, {}, &child, nullptr, false);
    if (!NT_SUCCESS(status)) return status;
    // The name begins at the Name member's offset, 16, which is less than sizeof because of the
    // placeholder element and padding. A subkey "AB" therefore needs 16 + 4 = 20 bytes.
    const ULONG header = offsetof(KEY_BASIC_INFORMATION, Name);
    const ULONG nameLength = ULONG(name.size() * sizeof(WCHAR));
    *ResultLength = header + nameLength;
    if (Length < header || !KeyInformation) return STATUS_BUFFER_TOO_SMALL;
    KEY_BASIC_INFORMATION info{};
    {
        std::lock_guard<std::mutex> guard(S().lock);
        info.LastWriteTime = Access::NodeOf(child)->lastWrite;
    }
    info.NameLength = nameLength;
    auto* out = static_cast<uint8_t*>(KeyInformation);
    memcpy(out, &info, header);
    // Length is at least header by now, so the subtraction cannot wrap. A short buffer gets the
    // part of the name that fits, while NameLength still tells the full length.
    memcpy(out + header, name.data(), std::min(nameLength, Length - header));
    return Length < *ResultLength ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

EXTERN_C NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                      PVOID Data, ULONG DataSize) {
    UNREFERENCED_PARAMETER(TitleIndex);
    if (!zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey")) return STATUS_UNSUCCESSFUL;
    Key key;
    NTSTATUS status = KeyFromHandle(KeyHandle, KEY_SET_VALUE, KernelMode, &key);
    // SetValue rejects null Data with a nonzero size. A null or empty ValueName addresses the
    // value whose name is empty.
    return NT_SUCCESS(status) ? SetValue(key, ToU16(ValueName), Type, Data, DataSize) : status;
}

EXTERN_C NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    if (!zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwDeleteValueKey")) return STATUS_UNSUCCESSFUL;
    Key key;
    // Deleting a value takes the same right as setting one.
    NTSTATUS status = KeyFromHandle(KeyHandle, KEY_SET_VALUE, KernelMode, &key);
    return NT_SUCCESS(status) ? DeleteValue(key, ToU16(ValueName)) : status;
}

EXTERN_C NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                ACCESS_MASK DesiredAccess, PHANDLE DeviceRegKey) {
    if (!zx::ke::RequireIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey")) return STATUS_UNSUCCESSFUL;
    if (!DeviceRegKey) return STATUS_INVALID_PARAMETER;
    *DeviceRegKey = nullptr;
    // Exactly one of the two keys; the machine keeps no hardware profiles.
    if (DevInstKeyType != PLUGPLAY_REGKEY_DEVICE && DevInstKeyType != PLUGPLAY_REGKEY_DRIVER)
        return STATUS_INVALID_PARAMETER;
    if (zx::faults::ShouldFail(zx::faults::Kind::RegistryOpen)) return STATUS_INSUFFICIENT_RESOURCES;
    if (!DeviceObject) return STATUS_INVALID_DEVICE_REQUEST;
    // A function driver may pass its own device: the keys belong to the
    // physical device at the bottom of the stack.
    PDEVICE_OBJECT pdo = DeviceObject;
    // AttachedTo leads to the device below. The walk stops at a device with none, or with no
    // extension, and that one is looked up in the table.
    while (pdo->DeviceObjectExtension && pdo->DeviceObjectExtension->AttachedTo)
        pdo = pdo->DeviceObjectExtension->AttachedTo;
    std::u16string path;
    {
        // The path is copied inside this scope so that the lock is free again before Open, which
        // takes it itself.
        std::lock_guard<std::mutex> guard(S().lock);
        auto it = S().deviceKeys.find(pdo);
        if (it == S().deviceKeys.end()) return STATUS_INVALID_DEVICE_REQUEST;
        path = DevInstKeyType == PLUGPLAY_REGKEY_DRIVER ? it->second.second : it->second.first;
    }
    Key key;
    NTSTATUS status;
    if (DevInstKeyType == PLUGPLAY_REGKEY_DRIVER) {
        // The driver key is opened but not created, so the call fails if it has been deleted since
        // it was assigned.
        status = Open(nullptr, path, View::Native64, false, {}, &key, nullptr, false);
    } else {
        // The hardware key's state for drivers lives in its "Device
        // Parameters" subkey, made on first use.
        Key device;
        status = Open(nullptr, path, View::Native64, false, {}, &device, nullptr, false);
        if (NT_SUCCESS(status)) {
            zx::registry::CreateOptions options;
            options.createPath = false;
            // The device key was just opened, so one level is enough. If another thread deletes it
            // in between, this fails with STATUS_KEY_DELETED instead of rebuilding it.
            status = Open(&device, u"Device Parameters", View::Native64, true, options, &key, nullptr, false);
        }
    }
    if (!NT_SUCCESS(status)) return status;
    // The handle is a kernel handle whoever calls, as this routine has no attributes to say
    // otherwise.
    return InsertKeyHandle(key, DesiredAccess, true, DeviceRegKey);
}
